// Mounting endpoints on routers.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <typeinfo>
#include <vector>

#include "http/message.h"
#include "http/mux.h"

namespace ruta {

// What registration needs of an endpoint. Parser provides the first three; an endpoint type
// derives from Parser and supplies ServeHTTP.
template <class H>
concept Handler = requires(H& h, const H& ch, http::Response& w, http::Request& r) {
  { ch.Purpose() } -> std::convertible_to<std::string>;
  { ch.Ready() } -> std::convertible_to<bool>;
  { ch.Routes() } -> std::convertible_to<std::vector<std::string>>;
  h.ServeHTTP(w, r);
};

// The unqualified, demangled name of a type: "apiLogin" for svc::apiLogin.
std::string TypeName(const std::type_info& type);

namespace internal {
// Throws kelog::Error "ruta: handler <type> not initialized" when !ready; otherwise mounts
// handler on every route of every router (the process-wide router when routers is empty).
void Mount(bool ready, const std::type_info& type, const std::vector<std::string>& routes,
           const http::HandlerFunc& handler, std::initializer_list<http::ServeMux*> routers,
           http::Dispatch dispatch = http::Dispatch::kPool);
}  // namespace internal

// Mounts the handler's routes (the exact route and the subtree below it) on each router
// given, or on http::DefaultServeMux() when none is. The routers keep a reference to the
// handler, which must outlive them (endpoints are process-wide objects). A handler whose
// Init did not succeed throws kelog::Error("ruta: handler apiLogin not initialized").
template <Handler H, class... Routers>
  requires(std::same_as<Routers, http::ServeMux> && ...)
void Register(H& handler, Routers&... routers) {
  internal::Mount(
      handler.Ready(), typeid(H), handler.Routes(),
      [&handler](http::Response& w, http::Request& r) { handler.ServeHTTP(w, r); }, {&routers...});
}

// As above, for a handler that never blocks (no database, upstream or slow disk on any path):
// the server runs it on its I/O threads.
template <Handler H, class... Routers>
  requires(std::same_as<Routers, http::ServeMux> && ...)
void RegisterInline(H& handler, Routers&... routers) {
  internal::Mount(
      handler.Ready(), typeid(H), handler.Routes(),
      [&handler](http::Response& w, http::Request& r) { handler.ServeHTTP(w, r); }, {&routers...},
      http::Dispatch::kInline);
}

}  // namespace ruta
