#include "http/message.h"

#include <strings.h>

namespace http {

namespace {
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return f.second;
  return {};
}

std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (SameName(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return true;
  return false;
}

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void Response::SendFile(std::string path) {
  WriteHeader(200);
  file_ = std::move(path);
}

}  // namespace http
