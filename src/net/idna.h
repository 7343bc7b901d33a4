// Host names in the ASCII form that resolvers, TLS server name indication, certificate checks
// and the HTTP Host line expect.
#pragma once

#include <string>
#include <string_view>

namespace parlomo::net {

// The IDNA 2003 ToASCII form of `host`, label by label: an ASCII label stays as it is (its
// letter case included), any other label is nameprepped and written as "xn--" punycode. IP
// literals pass unchanged. Raises ValueError "Adresse du serveur Parlomo illisible." for an
// empty label (a single trailing dot excepted), a label of 64 characters or more, a label that
// the conversion refuses, or any control character: a host that decodes to NUL, a line break
// or another control never reaches a resolver, a TLS library or a request line.
std::string idna_ascii_host(std::string_view host);

}  // namespace parlomo::net
