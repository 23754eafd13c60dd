#include "ruta/endpoint.h"

#include "ruta/cors.h"

namespace ruta {

bool WantsHelp(const Result& res) {
  auto it = res.Values.find("help");
  if (it == res.Values.end()) return false;
  const auto* flags = std::get_if<std::vector<bool>>(&it->second);
  return flags && !flags->empty() && flags->front();
}

void ServeAnswer(const Parser& parser, http::Response& w, http::Request& r, const Skeleton& s,
                 const std::function<Answer(Result&)>& work) {
  if (AllowCORS(w, r)) return;
  ReplyAnswer(w, s.codes, [&]() -> Answer {
    if (s.admit) s.admit(parser, r);
    Result res = parser.Parse(r);
    if (WantsHelp(res)) {
      // An endpoint is described only to a caller it would serve: the token first, where it
      // wants one (the login's help stays public). Arguments are not checked for help.
      if (s.authorize) s.authorize(res, r);
      throw HttpReply{200, Spec(parser).Mapify(), ""};
    }
    if (s.check_args) checkArgs(res);
    if (s.authorize) s.authorize(res, r);
    return work(res);
  });
}

void Serve(const Parser& parser, http::Response& w, http::Request& r, const Skeleton& s,
           const std::function<void(Result&)>& work) {
  ServeAnswer(parser, w, r, s, [&work](Result& res) -> Answer {
    work(res);
    return {};
  });
}

}  // namespace ruta
