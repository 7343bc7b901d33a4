#include "provision/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/unicode.h"

namespace parlomo::provision {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw RuntimeError("libcurl initialisation failed");
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything the callbacks share with the call. No exception may cross libcurl: a callback
// keeps what it caught here and makes libcurl stop; https_get raises it afterwards.
struct Transfer {
    CURL* handle = nullptr;
    const HeadFn* on_head = nullptr;
    const BodyFn* on_body = nullptr;
    std::optional<std::string> content_range;
    bool head_seen = false;
    long refused_status = 0;
    std::exception_ptr failure;
    // The last moment anything came from the host, for the time-out between pieces of data.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    std::chrono::milliseconds timeout{0};
    bool timed_out = false;
    // On the main thread, Ctrl+C stops the transfer (within a second) and then interrupts it.
    bool interruptible = false;
    bool interrupted = false;
};

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim_ascii(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->last_data = std::chrono::steady_clock::now();
    if (transfer->failure || transfer->head_seen) return length;  // trailers of the final answer
    const std::string line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {  // a new answer starts: a redirect's head is forgotten
        transfer->content_range.reset();
        return length;
    }
    if (line != "\r\n" && line != "\n") {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lower_ascii(line.substr(0, colon)) == "content-range") {
            transfer->content_range = trim_ascii(line.substr(colon + 1));
        }
        return length;
    }
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers and redirects pass; libcurl follows a redirect or ends on it.
    if (status < 200 || (status >= 300 && status < 400)) return length;
    if (status >= 300) {
        transfer->refused_status = status;
        return 0;
    }
    transfer->head_seen = true;
    try {
        (*transfer->on_head)(ResponseHead{status, transfer->content_range});
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
    return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->last_data = std::chrono::steady_clock::now();
    if (!transfer->head_seen) return length;  // the body of an answer that is not the final one
    try {
        (*transfer->on_body)(data, length);
    } catch (...) {
        transfer->failure = std::current_exception();
        return length == 0 ? 1 : 0;  // anything but `length` stops the transfer
    }
    return length;
}

// libcurl calls this at least once a second while a transfer runs, data or not.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->interruptible && interrupt_requested()) {
        transfer->interrupted = true;
        return 1;
    }
    if (std::chrono::steady_clock::now() - transfer->last_data < transfer->timeout) return 0;
    transfer->timed_out = true;
    return 1;
}

std::mutex overrides_lock;
std::vector<std::string>& overrides() {
    static auto* list = new std::vector<std::string>;
    return *list;
}

std::string shown(const std::string& url) { return unicode::without_controls(url); }

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) throw RuntimeError("libcurl refused an option");
}

}  // namespace

void _set_connection_overrides(std::vector<std::string> list) {
    std::lock_guard lock(overrides_lock);
    overrides() = std::move(list);
}

void https_get(const std::string& url, std::optional<std::int64_t> range_from, const HeadFn& on_head,
               const BodyFn& on_body, const HttpsOptions& options) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw RuntimeError("libcurl initialisation failed");
    CURL* h = handle.get();
    Transfer transfer;
    transfer.handle = h;
    transfer.on_head = &on_head;
    transfer.on_body = &on_body;
    char error_text[CURL_ERROR_SIZE] = {};

    // Only the headers the download hosts need: no Accept, no content encoding asked for.
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept:"));
    std::unique_ptr<curl_slist, ListDeleter> connect_to;
    {
        std::lock_guard lock(overrides_lock);
        for (const std::string& item : overrides()) {
            curl_slist* head = curl_slist_append(connect_to.get(), item.c_str());
            if (!head) throw RuntimeError("libcurl refused an option");
            if (!connect_to) connect_to.reset(head);
        }
    }
    if (connect_to) set(h, CURLOPT_CONNECT_TO, connect_to.get());
    set(h, CURLOPT_URL, url.c_str());
    if (options.post_content_type) {
        const std::string content_type = "Content-Type: " + *options.post_content_type;
        curl_slist* head = curl_slist_append(headers.get(), content_type.c_str());
        if (!head) throw RuntimeError("libcurl refused an option");
        set(h, CURLOPT_POST, 1L);
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.post_body.size()));
        set(h, CURLOPT_POSTFIELDS, options.post_body.c_str());
        // No "Expect: 100-continue" round trip for a small body.
        head = curl_slist_append(headers.get(), "Expect:");
        if (!head) throw RuntimeError("libcurl refused an option");
    } else {
        set(h, CURLOPT_HTTPGET, 1L);
    }
    if (!options.user_agent.empty()) set(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    set(h, CURLOPT_HTTPHEADER, headers.get());
    const std::string range = range_from ? std::to_string(*range_from) + "-" : std::string();
    if (range_from) set(h, CURLOPT_RANGE, range.c_str());
    set(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(h, CURLOPT_PROTOCOLS_STR, "https");
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(h, CURLOPT_MAXREDIRS, 10L);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl keeps its own built-in authorities and does not read OpenSSL's variables:
    // hand them on, so these downloads trust what every other TLS client here trusts.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(h, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(h, CURLOPT_CAPATH, dir);
    // The connection (TLS handshake included) has the time-out, and so has every wait for
    // data after it: libcurl's own low-speed limit averages over several seconds, which
    // would stretch the wait well past it.
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    transfer.timeout = options.timeout;
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, &on_tick);
    set(h, CURLOPT_XFERINFODATA, &transfer);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Measured on loopback: larger receive buffers only make the writes behind them slower.
    set(h, CURLOPT_BUFFERSIZE, 64L * 1024);
    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    set(h, CURLOPT_HEADERDATA, &transfer);
    set(h, CURLOPT_WRITEFUNCTION, &on_body_data);
    set(h, CURLOPT_WRITEDATA, &transfer);

    transfer.interruptible = interrupt_wake_fd() >= 0;
    transfer.last_data = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(h);
    if (transfer.interrupted) raise_if_interrupted();
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.timed_out) {
        throw TimeoutError("Délai de téléchargement dépassé (aucune donnée depuis " +
                               std::to_string(options.timeout.count() / 1000) + " s) pour " + shown(url),
                           ETIMEDOUT);
    }
    if (transfer.refused_status) {
        throw NetworkError("Réponse HTTP " + std::to_string(transfer.refused_status) + " pour " + shown(url));
    }
    if (code != CURLE_OK) {
        const std::string reason = unicode::without_controls(*error_text ? error_text : curl_easy_strerror(code));
        if (code == CURLE_OPERATION_TIMEDOUT) {
            throw TimeoutError("Délai de téléchargement dépassé (" + reason + ") pour " + shown(url), ETIMEDOUT);
        }
        throw NetworkError("Téléchargement impossible (" + reason + ") pour " + shown(url));
    }
    if (!transfer.head_seen) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        throw NetworkError("Réponse HTTP " + std::to_string(status) + " pour " + shown(url));
    }
}

std::string https_get_text(const std::string& url, std::size_t max_bytes, const HttpsOptions& options) {
    std::string body;
    https_get(
        url, std::nullopt, [](const ResponseHead&) {},
        [&](const char* data, std::size_t size) {
            if (size > max_bytes - body.size()) {
                throw NetworkError("Réponse trop volumineuse pour " + shown(url));
            }
            body.append(data, size);
        },
        options);
    return body;
}

}  // namespace parlomo::provision
