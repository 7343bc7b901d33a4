/*
 * Performs the health GET with libcurl and maps its outcome onto the error families. Two callbacks
 * share one Reply record and stop the transfer by returning 0 once a limit is passed. After the
 * transfer, a protocol error recorded by a callback comes first, then curl's result code. The
 * status and body then go to _health_reply, which demands 200 and a UTF-8 JSON object.
 * _health_state later reads that object for an error text and for readiness.
 */
#include "server/health_check.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/paths.h"
#include "core/unicode.h"
#include "server/output_capture.h"
#include "server/private_network.h"

namespace parlomo {
namespace {

constexpr size_t MAX_HEADER_LINE_BYTES = 65536;
constexpr int MAX_HEADER_LINES = 100;
// Deeper documents are refused as not JSON: a health reply is a flat object.
constexpr int MAX_HEALTH_JSON_DEPTH = 64;

// One per request, written by both callbacks; a protocol_error set here takes precedence over
// curl's own result once the transfer ends.
struct Reply {
    std::string body;
    bool body_cut = false;
    int header_lines = 0;
    const char* protocol_error = nullptr;
};

size_t keep_body(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const size_t bytes = size * count;
    // This can never underflow: each earlier call appended at most the room left at the time, so
    // body.size() stays at or below MAX_HEALTH_BODY_BYTES.
    const size_t room = MAX_HEALTH_BODY_BYTES - reply->body.size();
    if (bytes > room) {
        // The rest of a longer body is not read: the transfer stops here.
        reply->body.append(data, room);
        reply->body_cut = true;
        // Returning fewer bytes than were passed makes curl abort with CURLE_WRITE_ERROR. body_cut
        // lets the caller tell this deliberate cut from a real failure.
        return 0;
    }
    reply->body.append(data, bytes);
    return bytes;
}

size_t count_header(char*, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const size_t bytes = size * count;
    if (bytes > MAX_HEADER_LINE_BYTES) {
        reply->protocol_error = "got an over-long header line";
        return 0;
    }
    // curl calls this for the status line, for each header and for the final blank line, so at
    // most 102 calls pass. With exactly 100 headers the counter reaches 102 and the reply goes
    // through; a 101st header takes it to 103 and aborts.
    if (++reply->header_lines > MAX_HEADER_LINES + 2) {  // the status line and the blank line
        reply->protocol_error = "got more than 100 header lines";
        return 0;
    }
    return bytes;
}

void init_curl_once() {
    static std::once_flag once;
    // curl_global_init must run once before any easy handle is used, and it is not safe to race.
    // call_once runs it a single time, however many threads poll.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

Json parse_health_body(const std::string& body) {
    // The encoding is checked first, so a body that is not UTF-8 fails there before the JSON
    // parser ever sees it.
    unicode::require_utf8(body, "health reply");
    try {
        return parse_json(body, MAX_HEALTH_JSON_DEPTH);
    } catch (const JsonDepthError&) {
        throw ValueError("health reply nested too deeply");
    } catch (const JsonError& error) {
        throw ValueError(std::string("health reply is not JSON: ") + error.what());
    }
}

// Whether a health reply's "error" member holds an error: absent, null, false, zero and
// empty values do not.
bool is_error_value(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    // Compared as a double: 0 and 0.0 mean no error, while 1 or -0.5 mean one.
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

std::string error_value_text(const Json& value) {
    // A non-string error such as {"code":3} is reported as its compact JSON text.
    return value.is_string() ? value.get<std::string>() : json_compact(value);
}

}  // namespace

Json request_server_health(const HealthRequest& request) {
    init_curl_once();
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) throw RuntimeError("curl_easy_init failed");
    CURL* curl = easy.get();

    const std::string port = std::to_string(request.port);
    // Always loopback: public_host only appears in the Host header below.
    const std::string url = "http://127.0.0.1:" + port + "/health";
    curl_slist* list = nullptr;
    for (const std::string& line : {
             // A header given with no value makes curl drop its own default Accept line instead of
             // sending one.
             std::string("Accept:"),  // curl's own default header is left out
             std::string("Accept-Encoding: identity"),
             "Host: " + integrated_server_request_host(request.public_host) + ":" + port,
             "Authorization: Bearer " + request.token,
             std::string("X-Sorell-Client: parlomo-linux-local"),
             "X-Sorell-Version: " + std::string(VERSION),
         }) {
        // On failure curl_slist_append returns NULL and leaves the old list intact. That list is
        // freed before throwing; on success the returned pointer replaces it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            throw RuntimeError("curl_slist_append failed");
        }
        list = grown;
    }
    // From here the list belongs to headers and is freed on return, after curl_easy_perform has
    // finished with it.
    Headers headers(list, curl_slist_free_all);

    Reply reply;
    char error_text[CURL_ERROR_SIZE] = {};
    const long timeout_ms = static_cast<long>(request.timeout.count());
    // The timeout is rounded up to whole seconds, with a minimum of 1: 2000 ms gives 2, 2500 ms
    // gives 3, and 0 ms gives 1.
    const long stall_seconds = std::max(1L, (timeout_ms + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the child is on loopback, never behind a proxy
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // Together with FRESH_CONNECT, each poll opens a new connection and never keeps it afterwards,
    // so every check tests the child's listener anew.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    // Keeps curl from using signals for its timeouts, which matters when health is polled from
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A peer that sends less than 1 byte per second for stall_seconds makes the transfer fail as
    // timed out.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    // This caps the whole request: the default 2000 ms allows 10 seconds in all.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5 * timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, count_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(curl);
    // curl's detailed error buffer is used when it was filled; otherwise the generic text for the
    // code.
    const std::string reason = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    // Checked before the code: a header callback that aborts makes curl report a write error,
    // which would otherwise read as a protocol failure chosen by the switch.
    if (reply.protocol_error) throw HttpProtocolError(reply.protocol_error);
    // A write error caused by the body cut is not a failure. The first MAX_HEALTH_BODY_BYTES are
    // handed on, and the JSON parse decides.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && reply.body_cut)) {
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                throw TimeoutError(reason, ETIMEDOUT);
            case CURLE_COULDNT_CONNECT:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
                throw ConnectionError(reason);
            default:
                throw HttpProtocolError(reason);
        }
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // status stays 0 when no response code was received, which _health_reply then rejects as
    // "santé HTTP 0".
    return _health_reply(status, reply.body);
}

Json _health_reply(long status, const std::string& body) {
    // Any status other than 200, redirects included, fails before the body is read.
    if (status != 200) throw RuntimeError("santé HTTP " + std::to_string(status));
    Json document = parse_health_body(body);
    if (!document.is_object()) throw RuntimeError("réponse de santé invalide");
    return document;
}

HealthState _health_state(const Json& reply, std::string_view token) {
    HealthState state;
    const auto error = reply.find("error");
    if (error != reply.end() && is_error_value(*error)) {
        // The child's words may carry its key; the key never leaves through them.
        state.error = unicode::trim(mask_secret(error_value_text(*error), token));
    }
    const auto status = reply.find("status");
    const auto loaded = reply.find("model_loaded");
    // "status" must equal the JSON string "ok", and "model_loaded" must be the boolean true, so 1
    // or "true" do not count.
    state.ready = status != reply.end() && *status == "ok" && loaded != reply.end() && loaded->is_boolean() &&
                  loaded->get<bool>();
    return state;
}

}  // namespace parlomo
