/*
 * Parses and checks the WebSocket server address and sorts numeric IP addresses into private or
 * public. _parse_server_websocket_url checks the UTF-8 and trims the text. It then calls
 * split_url, which cuts the text into scheme, authority, path, query and fragment and runs the
 * bracket and normalisation checks on the authority. Next it takes the host and port from the
 * authority, lower-cases and percent-decodes the host, refuses other schemes, any "@" and any
 * fragment, and percent-encodes the path and query again. Every syntax failure raises ValueError;
 * only an ICU failure in normalisation raises RuntimeError.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "core/errors.h"
#include "core/unicode.h"

namespace parlomo::net {
namespace {

const char* const MISSING = "Adresse du serveur Parlomo manquante.";
const char* const UNREADABLE = "Adresse du serveur Parlomo illisible.";
const char* const DEFAULT_PATH = "/v1/realtime";
// Characters, besides letters, digits and "_.-~", that the request target carries unescaped.
const char* const PATH_SAFE = "/%:@-._~!$&'()*+,;=";
// Both safe sets keep "%", so escapes already present pass through percent_encode unchanged.
const char* const QUERY_SAFE = "=&%:@/?-._~!$'()*+,;";

// Every syntax failure, whichever check finds it, shows the user this one message.
[[noreturn]] void unreadable() { throw ValueError(UNREADABLE); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only called after is_hex_digit has accepted c.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Only ASCII letters change; UTF-8 bytes of other characters are left as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string remove_chars(std::string_view text, std::string_view drop) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (drop.find(c) == std::string_view::npos) out += c;
    }
    return out;
}

// Fails with RuntimeError rather than ValueError, so a broken ICU is not reported as a bad
// address.
std::string nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) throw RuntimeError("NFKC normalisation unavailable");
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) throw RuntimeError("NFKC normalisation failed");
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// A non-ASCII authority must not turn into one with other delimiters once normalised, or the
// host that a resolver later sees would differ from the one that was checked.
void check_normalised_authority(std::string_view authority) {
    if (authority.empty() || is_ascii(authority)) return;
    // Delimiters already present are removed first, so only those that normalisation creates are
    // caught; e.g. a fullwidth colon becomes ":" under NFKC and is refused.
    std::string stripped = remove_chars(authority, "@:#?");
    std::string normalized = nfkc(stripped);
    if (normalized == stripped) return;
    if (normalized.find_first_of("/?#@:") != std::string::npos) unreadable();
}

// The text between brackets: an IPv6 address (with an optional non-empty zone), or a future
// literal "v<hex>.<something>". An IPv4 address is refused.
void check_bracketed_host(std::string_view host) {
    // A future literal needs "v", at least one hex digit, ".", then at least one character: "v1.x"
    // passes, "v1." and "v.x" do not.
    if (!host.empty() && host[0] == 'v') {
        size_t i = 1;
        while (i < host.size() && is_hex_digit(host[i])) ++i;
        if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size()) unreadable();
        return;
    }
    std::string_view address = host;
    size_t percent = host.find('%');
    // The zone must be non-empty and hold no second "%"; "fe80::1%eth0" checks "fe80::1" as the
    // address.
    if (percent != std::string_view::npos) {
        std::string_view zone = host.substr(percent + 1);
        if (zone.empty() || zone.find('%') != std::string_view::npos) unreadable();
        address = host.substr(0, percent);
    }
    auto ip = parse_ip_address(address);
    if (!ip || ip->family != AF_INET6) unreadable();
}

void check_brackets(std::string_view authority) {
    bool open = authority.find('[') != std::string_view::npos;
    bool close = authority.find(']') != std::string_view::npos;
    // A "[" without a "]", or the reverse, anywhere in the authority is refused.
    if (open != close) unreadable();
    if (!open) return;
    // Only the text after the last "@" is the host part. When it holds a "]" but no "[", the text
    // before that "]" is checked as if bracketed.
    size_t at = authority.rfind('@');
    std::string_view host_and_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    size_t bracket = host_and_port.find('[');
    std::string_view host;
    if (bracket != std::string_view::npos) {
        // The "[" must open the host part, so "a[::1]" is refused.
        if (bracket != 0) unreadable();
        std::string_view bracketed = host_and_port.substr(1);
        size_t end = bracketed.find(']');
        host = bracketed.substr(0, end);
        // With no "]" the host runs to the end and nothing follows it; otherwise only a ":" port
        // may follow.
        std::string_view after = end == std::string_view::npos ? std::string_view{} : bracketed.substr(end + 1);
        if (!after.empty() && after[0] != ':') unreadable();
    } else {
        host = host_and_port.substr(0, host_and_port.find(']'));
    }
    check_bracketed_host(host);
}

// Percent-escapes become bytes, read as UTF-8 with each invalid sequence replaced by U+FFFD;
// a "%" that starts no escape stays.
std::string percent_decode(std::string_view text) {
    // Text without "%" is returned as it is, without an ICU round trip.
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            // E.g. "%C3%A9" gives the bytes C3 A9, which read back as "é".
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    icu::UnicodeString decoded =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    decoded.toUTF8String(out);
    return out;
}

// Each byte at or above 0x80 is escaped on its own in upper-case hex, so "é" becomes "%C3%A9".
std::string percent_encode(std::string_view text, std::string_view safe) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = c < 0x80 && (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '_' || ch == '.' || ch == '-' ||
                                 ch == '~' || safe.find(ch) != std::string_view::npos);
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

struct Split {
    std::string scheme, authority, path, query, fragment;
    bool has_authority = false;
};

// The generic syntax split of RFC 3986, as lenient as common URL libraries are about what a
// user types, and as strict about the delimiters that would change which host is meant.
Split split_url(std::string_view input) {
    // Tabs and newlines are removed anywhere, and leading control bytes and spaces are stripped,
    // as URL libraries do with pasted text.
    std::string url = remove_chars(input, "\t\n\r");
    size_t lead = 0;
    while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
    url.erase(0, lead);

    Split out;
    size_t colon = url.find(':');
    // A scheme is a non-empty run of letters, digits and "+-." before the first ":". "host:8080"
    // therefore gets the scheme "host" and is refused later as not ws/wss, while "[::1]:80" gets
    // no scheme.
    if (colon != std::string::npos && colon > 0) {
        bool scheme_chars = true;
        for (size_t i = 0; i < colon; ++i) {
            char c = url[i];
            if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                scheme_chars = false;
                break;
            }
        }
        if (scheme_chars) {
            out.scheme = ascii_lower(std::string_view(url).substr(0, colon));
            url.erase(0, colon + 1);
        }
    }
    // The authority runs from "//" to the first "/", "?" or "#". Its brackets are checked before
    // the fragment and query are cut off.
    if (url.rfind("//", 0) == 0) {
        size_t end = url.find_first_of("/?#", 2);
        out.authority = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        out.has_authority = true;
        url.erase(0, end == std::string::npos ? url.size() : end);
        check_brackets(out.authority);
    }
    // The fragment is cut first, so a "?" after "#" belongs to the fragment.
    size_t hash = url.find('#');
    if (hash != std::string::npos) {
        out.fragment = url.substr(hash + 1);
        url.erase(hash);
    }
    size_t question = url.find('?');
    if (question != std::string::npos) {
        out.query = url.substr(question + 1);
        url.erase(question);
    }
    out.path = url;
    check_normalised_authority(out.authority);
    return out;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // Empty text, text over 64 bytes and text holding NUL are refused before it is copied into the
    // C string that inet_pton reads; IPv4 is tried first.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string z(text);
    IpAddress ip;
    if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET;
        return ip;
    }
    if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET6;
        return ip;
    }
    return std::nullopt;
}

ParsedServerUrl _parse_server_websocket_url(std::optional<std::string_view> url) {
    std::string_view raw = url.value_or(std::string_view{});
    if (!unicode::is_valid_utf8(raw)) unreadable();
    std::string text = unicode::trim(raw);
    if (text.empty()) throw ValueError(MISSING);

    Split split = split_url(text);

    size_t at = split.authority.rfind('@');
    std::string_view host_info =
        at == std::string::npos ? std::string_view(split.authority) : std::string_view(split.authority).substr(at + 1);
    std::string_view raw_host, port_text;
    size_t bracket = host_info.find('[');
    // A bracketed host takes its port after the first ":" that follows "]". Otherwise the first
    // ":" splits host from port, so "h:1:2" gives the port text "1:2", which is refused.
    if (bracket != std::string_view::npos) {
        std::string_view bracketed = host_info.substr(bracket + 1);
        size_t end = bracketed.find(']');
        raw_host = bracketed.substr(0, end);
        std::string_view after = end == std::string_view::npos ? std::string_view{} : bracketed.substr(end + 1);
        size_t colon = after.find(':');
        if (colon != std::string_view::npos) port_text = after.substr(colon + 1);
    } else {
        size_t colon = host_info.find(':');
        raw_host = host_info.substr(0, colon);
        if (colon != std::string_view::npos) port_text = host_info.substr(colon + 1);
    }

    std::optional<int> explicit_port;
    // "host:" gives empty port text and counts as no port. The bound is checked after each digit,
    // so value cannot overflow.
    if (!port_text.empty()) {
        long value = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c)) unreadable();
            value = value * 10 + (c - '0');
            if (value > 65535) unreadable();
        }
        explicit_port = static_cast<int>(value);
    }

    // Only the part before "%" is lower-cased, so the zone keeps its case. Decoding then turns
    // "fe80::1%25eth0" into "fe80::1%eth0".
    size_t percent = raw_host.find('%');
    std::string host = unicode::to_lower(raw_host.substr(0, percent));
    if (percent != std::string_view::npos) host += raw_host.substr(percent);
    host = percent_decode(host);

    if (split.scheme != "ws" && split.scheme != "wss") {
        throw ValueError("Adresse du serveur Parlomo invalide (" + split.scheme + "://) : utilisez wss://.");
    }
    if (host.empty() || split.authority.find('@') != std::string::npos || !split.fragment.empty()) unreadable();

    ParsedServerUrl parsed;
    parsed.scheme = split.scheme;
    parsed.host = host;
    parsed.port = explicit_port && *explicit_port != 0 ? *explicit_port : (split.scheme == "wss" ? 443 : 80);
    parsed.path = percent_encode(split.path.empty() ? DEFAULT_PATH : split.path, PATH_SAFE);
    if (!split.query.empty()) parsed.path += "?" + percent_encode(split.query, QUERY_SAFE);
    return parsed;
}

bool _is_loopback_or_private_address(std::string_view value) {
    // The zone is dropped before parsing, as the resolver prints scoped addresses with "%".
    std::string_view address = value.substr(0, value.find('%'));
    auto ip = parse_ip_address(address);
    if (!ip) return false;
    const auto& b = ip->bytes;
    if (ip->family == AF_INET6) {
        bool mapped = true;
        for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
        mapped = mapped && b[10] == 0xFF && b[11] == 0xFF;
        if (mapped) {
            IpAddress v4;
            v4.family = AF_INET;
            for (int i = 0; i < 4; ++i) v4.bytes[i] = b[12 + i];
            ip = v4;
        }
    }
    if (ip->family == AF_INET) {
        unsigned char first = ip->bytes[0], second = ip->bytes[1];
        // 10/8, 127/8, 172.16/12, 192.168/16, 100.64/10 (carrier-grade NAT) and 169.254/16
        // (link-local).
        return first == 10 || first == 127 || (first == 172 && second >= 16 && second <= 31) ||
               (first == 192 && second == 168) || (first == 100 && second >= 64 && second <= 127) ||
               (first == 169 && second == 254);
    }
    bool loopback = b[15] == 1;
    for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    // ::1 is loopback. A first byte of FC or FD is fc00::/7, unique local. FE followed by 80 to BF
    // is fe80::/10, link-local.
    return loopback || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace parlomo::net
