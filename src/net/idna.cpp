/*
 * Converts a host name to its ASCII form. An all-ASCII host is only checked label by label for
 * empty or over-long labels and is returned unchanged. Any other host is split on the IDNA 2003
 * dot variants, and each non-ASCII label goes through ICU's ToASCII. Every refusal, including
 * invalid UTF-8 and control characters, ends in the same ValueError from unreadable().
 */
#include "net/idna.h"

#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <vector>

#include "core/errors.h"
#include "core/unicode.h"

namespace parlomo::net {
namespace {

[[noreturn]] void unreadable() { throw ValueError("Adresse du serveur Parlomo illisible."); }

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool has_control(std::string_view text) {
    for (char32_t cp : unicode::to_utf32(text)) {
        // Rejects C0 controls, DEL and the C1 range U+0080 to U+009F. Decoding to code points
        // first means a C1 control written as two UTF-8 bytes is caught too.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return true;
    }
    return false;
}

void check_ascii_label(std::string_view label) {
    // A label of 0 bytes, as in "a..b", is refused, and so is one of 64 bytes or more; 63 is the
    // longest accepted.
    if (label.empty() || label.size() >= 64) unreadable();
}

// The label separators that IDNA 2003 recognises: full stop, ideographic full stop, fullwidth
// full stop and halfwidth ideographic full stop.
std::vector<std::u16string> split_labels(const icu::UnicodeString& host) {
    // Starts with one empty label, so a leading or doubled separator yields an empty label and a
    // trailing one an empty last label. For example, "a.b." gives {"a", "b", ""}.
    std::vector<std::u16string> labels(1);
    for (int32_t i = 0; i < host.length(); ++i) {
        char16_t c = host.charAt(i);
        if (c == u'.' || c == u'\u3002' || c == u'\uFF0E' || c == u'\uFF61') {
            labels.emplace_back();
        } else {
            labels.back() += c;
        }
    }
    return labels;
}

std::string label_to_ascii(const std::u16string& label) {
    bool ascii = true;
    for (char16_t c : label) ascii = ascii && c < 0x80;
    // An ASCII-only label skips ICU and keeps its letter case, as ASCII hosts do on the whole-host
    // path.
    if (ascii) {
        std::string out(label.begin(), label.end());
        check_ascii_label(out);
        return out;
    }
    UChar buffer[256];
    UParseError parse_error;
    UErrorCode status = U_ZERO_ERROR;
    // The IDNA 2003 conversion (nameprep and punycode) is what host names in this system follow;
    // ICU keeps it under its deprecated API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    int32_t length = uidna_toASCII(reinterpret_cast<const UChar*>(label.data()), static_cast<int32_t>(label.size()),
                                   buffer, 256, UIDNA_ALLOW_UNASSIGNED, &parse_error, &status);
#pragma GCC diagnostic pop
    // ICU's result counts UTF-16 units. A result of 64 or more is refused, the same limit as for
    // an ASCII label.
    if (U_FAILURE(status) || length <= 0 || length >= 64) unreadable();
    std::string out;
    for (int32_t i = 0; i < length; ++i) {
        // Any unit of 0x80 or above is refused rather than narrowed into a char.
        if (buffer[i] >= 0x80) unreadable();
        out += static_cast<char>(buffer[i]);
    }
    return out;
}

}  // namespace

std::string idna_ascii_host(std::string_view host) {
    // Control characters are checked on the whole host before either path, so neither path can let
    // them through.
    if (!unicode::is_valid_utf8(host) || has_control(host)) unreadable();
    if (is_ascii(host)) {
        size_t start = 0;
        for (;;) {
            size_t dot = host.find('.', start);
            // Only the piece after the last dot reaches this branch, and it is checked for length
            // alone. An empty final piece therefore passes, so "a.b." comes back as "a.b.", while
            // every piece before a dot must be non-empty.
            if (dot == std::string_view::npos) {
                if (host.size() - start >= 64) unreadable();
                break;
            }
            check_ascii_label(host.substr(start, dot - start));
            start = dot + 1;
        }
        return std::string(host);
    }
    auto labels = split_labels(
        icu::UnicodeString::fromUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size()))));
    // Only a final empty label after at least one other counts as the trailing dot. It is removed
    // before conversion, since label_to_ascii refuses empty labels, and restored at the end.
    bool trailing_dot = labels.size() > 1 && labels.back().empty();
    if (trailing_dot) labels.pop_back();
    std::string out;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += '.';
        out += label_to_ascii(labels[i]);
    }
    if (trailing_dot) out += '.';
    return out;
}

}  // namespace parlomo::net
