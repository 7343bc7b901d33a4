// The HTTPS client of provisioning and of updates (libcurl): GET requests to the download
// hosts with the product's User-Agent, POST requests of a small body, an optional open-ended byte range, redirects followed on https only,
// certificate and host-name checks against the system's authorities (SSL_CERT_FILE and
// SSL_CERT_DIR honoured) and a time-out on the connection and on every wait for data. The
// body is handed over exactly as it arrives, never decoded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parlomo::provision {

struct HttpsOptions {
    // Bounds the connection and any stretch without data; the transfer as a whole has none.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // The User-Agent header; empty: none is sent.
    std::string user_agent = "Parlomo";
    // Sent as a POST with this Content-Type and body in place of the GET.
    std::optional<std::string> post_content_type;
    std::string post_body;
};

// The head of the final answer (after redirects), when its status is 2xx.
struct ResponseHead {
    long status = 0;
    std::optional<std::string> content_range;  // the Content-Range header, when sent
};

using HeadFn = std::function<void(const ResponseHead&)>;
using BodyFn = std::function<void(const char* data, std::size_t size)>;

// Sends one GET of `url` (with "Range: bytes=<range_from>-" when given). `on_head` runs once
// when the final answer's head has arrived with a 2xx status, before any of its body, and
// `on_body` with each piece of the body in order. What either raises ends the transfer and
// is raised again here, unchanged. Failures: NetworkError for a connection, TLS or protocol
// failure, a redirect to anything but https, or a final status outside 200-299 (no body is
// handed over then); TimeoutError when no data comes for the time-out.
void https_get(const std::string& url, std::optional<std::int64_t> range_from, const HeadFn& on_head,
               const BodyFn& on_body, const HttpsOptions& options = {});

// Sends connections for some hosts elsewhere, in libcurl's CONNECT_TO form
// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; the address, the Host header and the name the
// certificate must carry stay those of the URL. Never set in the product: tests use it to
// reach a loopback host on a port of their own under the build's host names.
void _set_connection_overrides(std::vector<std::string> overrides);

// The whole body of a GET (or of the POST that `options` asks for), refused (NetworkError)
// once it exceeds `max_bytes`.
std::string https_get_text(const std::string& url, std::size_t max_bytes, const HttpsOptions& options = {});

}  // namespace parlomo::provision
