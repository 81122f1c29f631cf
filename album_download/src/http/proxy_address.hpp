// Whether a proxy setting is one libcurl can use, checked before any request is made.
#pragma once

#include <optional>
#include <string>

namespace comicfetch::http {

// What is wrong with `proxy` (as network.proxy gives it: an address with or without a scheme),
// never repeating the address itself, which may carry a password; nullopt when libcurl can use it.
std::optional<std::string> proxy_problem(const std::string& proxy);

// Whether `proxy` carries a password ("http://user:secret@host:port"), which makes wherever it is
// written a file that holds a secret.
bool proxy_has_password(const std::string& proxy);

}  // namespace comicfetch::http
