#include "ruta/error.h"

#include <algorithm>
#include <exception>

#include <boost/json/array.hpp>

#include "kelog/kelog.h"
#include "ruta/json.h"
#include "sys/crypto.h"
#include "sys/file.h"

namespace ruta {

boost::json::object HttpReply::ToJson() const& { return HttpReply(*this).ToJson(); }

boost::json::object HttpReply::ToJson() && {
  boost::json::object o;
  o.reserve(3);
  o.emplace("code", Code);
  o.emplace("data", std::move(Data));
  o.emplace("message", std::move(Mesg));
  return o;
}

CodeTable StandardCodes() { return {{401, "用户token失效"}}; }

EncodedReply Encode(const CodeTable& codes, HttpReply reply) {
  EncodedReply out;
  if (auto it = codes.find(reply.Code); it != codes.end()) {
    reply.Mesg = it->second;
    out.status = reply.Code;
  } else if (reply.Status != 0) {
    out.status = reply.Status;
  }
  try {
    out.body = WriteJson(std::move(reply).ToJson(), kReplyJson);
  } catch (const std::exception&) {
    // The envelope cannot be encoded (non-finite number in its data): the body stays empty
    // rather than half-written.
    out.body.clear();
  }
  return out;
}

namespace {

void Write(http::Response& w, const EncodedReply& reply) {
  if (!w.HeaderWritten()) {
    w.Header().Set("Content-Type", kJsonContentType);
    // Replies carry sessions' data (and a login's token): never kept by a cache.
    if (!w.Header().Has("Cache-Control")) w.Header().Set("Cache-Control", "no-store");
  }
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) w.Write(reply.body);
}

}  // namespace

std::string LogFailure(const std::exception_ptr& err) {
  std::string id;
  try {
    id = sys::RandomHex(4);
  } catch (const std::exception&) {
    id = "00000000";  // no randomness left: the record is still logged, under a fixed id
  }
  // The text only, no call stack: resolving frames costs seconds of CPU, and a caller could
  // make many requests fail at once (the database down).
  kelog::Log("request failed, error {{error_id}}: {{error}}", {"error_id", id, "error", kelog::ErrorText(err)});
  return id;
}

void ReplyAnswer(http::Response& w, const CodeTable& codes, const std::function<Answer()>& work) {
  // Anything thrown that is neither a reply nor a std::exception (e.g. the forced unwinding
  // of a cancelled thread) is not ours to answer: it passes through with nothing written.
  Answer answer;
  try {
    answer = work();
  } catch (HttpReply& reply) {
    Write(w, Encode(codes, std::move(reply)));
    return;
  } catch (const CallerError& e) {
    // This reply and the empty envelope below travel with status 200 whatever the table says.
    Write(w, Encode({}, HttpReply{-1, boost::json::value(e.what()), "internal server error"}));
    return;
  } catch (const std::exception&) {
    // Database and library texts name hosts, users, paths: the log has them, the caller the id.
    Write(w, Encode({}, HttpReply{-1, boost::json::value(LogFailure(std::current_exception())), "internal server error"}));
    return;
  }
  if (const EncodedReply* const* ready = std::get_if<const EncodedReply*>(&answer)) {
    Write(w, **ready);
  } else if (HttpReply* reply = std::get_if<HttpReply>(&answer)) {
    Write(w, Encode(codes, std::move(*reply)));
  } else {
    Write(w, Encode({}, HttpReply{0, nullptr, ""}));
  }
}

void Reply(http::Response& w, const CodeTable& codes, const std::function<void()>& work) {
  ReplyAnswer(w, codes, [&work]() -> Answer {
    work();
    return {};
  });
}

void checkArgs(const Result& r) {
  if (r.Errors.empty()) return;
  boost::json::array texts;
  texts.reserve(r.Errors.size());
  for (const auto& e : r.Errors) texts.emplace_back(e);
  throw HttpReply{400, std::move(texts), "调用参数错误"};
}

namespace {

std::string Form(const Param& p) { return p.Required ? "<" + p.Name + ">" : "[" + p.Name + "]"; }

boost::json::value DefaultJson(const DefaultValue& d) {
  struct Visitor {
    boost::json::value operator()(std::monostate) const { return nullptr; }
    boost::json::value operator()(int v) const { return v; }
    boost::json::value operator()(int64_t v) const { return v; }
    boost::json::value operator()(float v) const { return static_cast<double>(v); }
    boost::json::value operator()(double v) const { return v; }
    boost::json::value operator()(bool v) const { return v; }
    // A byte string travels in JSON as its standard Base64 text.
    boost::json::value operator()(const Bytes& v) const { return boost::json::string(sys::Base64Encode(v.data)); }
    boost::json::value operator()(const std::string& v) const { return boost::json::string(v); }
  };
  return std::visit(Visitor{}, d);
}

ParamSpec Describe(const Param& p) {
  ParamSpec s;
  s.name = p.Name;
  s.type = p.Type;
  s.required = p.Required;
  s.position = p.Position;
  s.memo = p.Memo;
  if (!p.verbs.Empty()) s.methods = p.verbs.String();
  if (!p.Required) s.def = DefaultJson(p.Default);
  if (p.Check) s.check = p.Check(std::nullopt);
  return s;
}

}  // namespace

Error Spec(const Parser& p, std::vector<std::string> errs) {
  Error e;
  e.errs = std::move(errs);
  e.purpose = p.Purpose();

  std::string positional;
  for (const Param& q : p.Positional()) {
    if (!positional.empty()) positional.push_back('/');
    positional += Form(q);
  }
  // The route and the positional forms joined as a path (and cleaned as one).
  if (!p.Path().empty() && !positional.empty())
    e.usage = sys::CleanPath(p.Path() + "/" + positional);
  else if (!p.Path().empty() || !positional.empty())
    e.usage = sys::CleanPath(p.Path().empty() ? positional : p.Path());
  if (!p.Named().empty()) {
    e.usage.push_back('?');
    for (size_t i = 0; i < p.Named().size(); ++i) {
      if (i > 0) e.usage.push_back('&');
      e.usage += Form(p.Named()[i]);
    }
  }

  for (const Param& q : p.Positional()) e.args.push_back(Describe(q));
  for (const Param& q : p.Named()) e.args.push_back(Describe(q));
  std::stable_sort(e.args.begin(), e.args.end(), [](const ParamSpec& a, const ParamSpec& b) { return a.name < b.name; });
  return e;
}

boost::json::object Error::Mapify() const {
  boost::json::array list;
  list.reserve(args.size());
  for (const ParamSpec& s : args) {
    // Keys in byte order, as a map is written.
    boost::json::object d;
    if (s.check) d.emplace("check", *s.check);
    if (s.def) d.emplace("default", *s.def);
    d.emplace("memo", s.memo);
    if (!s.methods.empty()) d.emplace("methods", s.methods);
    d.emplace("name", s.name);
    d.emplace("position", static_cast<uint64_t>(s.position));
    d.emplace("required", s.required);
    d.emplace("type", s.type);
    list.emplace_back(std::move(d));
  }
  boost::json::object m;
  m.emplace("arg", std::move(list));
  if (!errs.empty()) {
    boost::json::array e;
    for (const auto& t : errs) e.emplace_back(t);
    m.emplace("err", std::move(e));
  }
  m.emplace("for", purpose);
  m.emplace("uri", usage);
  return m;
}

}  // namespace ruta
