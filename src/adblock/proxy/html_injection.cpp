/*
 * Builds the style, shield and scriptlet elements with their contents escaped, and places them in
 * an HTML page at tag positions found by a case-insensitive ASCII search. inject adds them in that
 * fixed order, and each position is searched in the text as already changed. Builder keeps the
 * byte range of every inserted element correct as later insertions shift it. The public entry
 * points share inject and differ only in copying or moving the page and in keeping the ranges;
 * injected_size adds up the same elements.
 */
#include "adblock/proxy/html_injection.h"

#include <algorithm>

namespace quorvel::adblock::proxy {

// The wrapper returns a native connection and shares Native's prototype, so pages built with it
// still pass instanceof checks.
const std::string_view kWebrtcShieldScript =
    "(function(){'use strict';"
    "var w=window;var Native=w.RTCPeerConnection||w.webkitRTCPeerConnection;if(!Native)return;"
    "function urlsOf(s){if(!s)return[];if(Array.isArray(s.urls))return s.urls;"
    "if(s.urls)return[s.urls];if(s.url)return[s.url];return[];}"
    "function usesStun(s){var u=urlsOf(s);for(var i=0;i<u.length;i++){"
    "if(typeof u[i]==='string'&&u[i].indexOf('stun:')===0)return true;}return false;}"
    "function Shielded(config,constraints){"
    "if(config&&config.iceServers){config.iceServers=Array.prototype.filter.call(config.iceServers,"
    "function(s){return !usesStun(s);});}"
    "return new Native(config,constraints);}"
    "Shielded.prototype=Native.prototype;Shielded.generateCertificate=Native.generateCertificate;"
    "Object.defineProperty(w,'RTCPeerConnection',{value:Shielded,writable:false,configurable:false});"
    "if(w.webkitRTCPeerConnection)"
    "Object.defineProperty(w,'webkitRTCPeerConnection',{value:Shielded,writable:false,configurable:false});"
    "})();";

namespace {

// Only A to Z change; every other byte, including those of multibyte UTF-8, is left as it is.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "<" starts every tag that could end a style element early; in CSS it can
// always be written as a hexadecimal escape.
std::string escape_css(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The space after "\3c" ends the hex escape, so a hex digit that follows is not absorbed:
    // "a<b" becomes "a\3c b".
    if (c == '<')
      out += "\\3c ";
    else
      out += c;
  }
  return out;
}

// "</script" (any case) would close the script element; "<\/" means the
// same inside JavaScript strings and regular expressions.
std::string escape_script(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  constexpr std::string_view kEnd = "</script";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + kEnd.size() <= text.size() &&
        find_ignore_case(text.substr(i, kEnd.size()), kEnd) == std::size_t{0}) {
      // Only "</" is rewritten and the letters are copied as they are, so "</SCRIPT>" becomes
      // "<\/SCRIPT>".
      out += "<\\/";
      ++i;  // skip the "/"
      continue;
    }
    out += text[i];
  }
  return out;
}

class Builder {
 public:
  explicit Builder(std::string page) { result_.text = std::move(page); }

  void insert(std::size_t at, const std::string& element) {
    // Ranges at or after the insertion point move by the element's size; because of ">=", a later
    // element put at the same offset lands in front of the earlier one.
    for (auto& range : result_.inserted)
      if (range.offset >= at) range.offset += element.size();
    result_.text.insert(at, element);
    result_.inserted.push_back({at, element.size()});
  }
  const std::string& text() const { return result_.text; }
  InjectedPage take() { return std::move(result_); }

 private:
  InjectedPage result_;
};

// After the first "<head>", else after the ">" that ends the first "<head "
// tag (nowhere when none follows), else the very start.
std::optional<std::size_t> script_position(std::string_view page) {
  // 6 is the length of "<head>", so the insertion comes right after that tag.
  if (const auto head = find_ignore_case(page, "<head>")) return *head + 6;
  if (const auto head = find_ignore_case(page, "<head ")) {
    // The search for ">" starts at the "<head " match; if none follows, the shield and scriptlet
    // are left out entirely.
    const auto close = page.find('>', *head);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::size_t{0};
}

}  // namespace

std::string style_sheet_content(const CosmeticInjection& injection) {
  std::string css;
  // An injection with no selectors and no style rules yields empty CSS, and inject then adds no
  // style element.
  for (const auto& selector : injection.hide_selectors) {
    css += escape_css(selector);
    css += " { display: none !important; }\n";
  }
  for (const auto& [selector, declarations] : injection.style_rules) {
    css += escape_css(selector);
    css += " { ";
    for (std::size_t i = 0; i < declarations.size(); ++i) {
      if (i > 0) css += "; ";
      css += escape_css(declarations[i]);
    }
    // Only the last declaration gets "!important": ("p", {"color: red", "margin: 0"}) gives "p {
    // color: red; margin: 0 !important; }".
    css += " !important; }\n";
  }
  return css;
}

std::string style_element(std::string_view content) {
  std::string out = "\n";
  out += kStyleOpen;
  out += "\n";
  out += content;
  out += "</style>\n";
  return out;
}

std::string shield_element() {
  std::string out = "\n";
  out += kShieldOpen;
  out += kWebrtcShieldScript;
  out += "</script>\n";
  return out;
}

std::string scriptlet_element(std::string_view scriptlet) {
  std::string out = "\n";
  out += kScriptletOpen;
  out += escape_script(scriptlet);
  out += "</script>\n";
  return out;
}

std::optional<std::size_t> find_ignore_case(std::string_view page, std::string_view tag) {
  // An empty tag matches at offset 0; the scan compares the first character before testing the
  // rest.
  if (tag.empty()) return std::size_t{0};
  if (page.size() < tag.size()) return std::nullopt;
  const char first = lower_ascii(tag.front());
  for (std::size_t i = 0; i + tag.size() <= page.size(); ++i) {
    if (lower_ascii(page[i]) != first) continue;
    bool same = true;
    for (std::size_t k = 1; k < tag.size(); ++k) {
      if (lower_ascii(page[i + k]) != lower_ascii(tag[k])) {
        same = false;
        break;
      }
    }
    if (same) return i;
  }
  return std::nullopt;
}

namespace {

InjectedPage inject(std::string page, const CosmeticInjection& injection) {
  Builder builder(std::move(page));
  const std::string css = style_sheet_content(injection);
  if (!css.empty()) {
    std::size_t at = 0;
    // The style goes before "</head>", otherwise before "<body", otherwise at offset 0.
    if (const auto head_end = find_ignore_case(builder.text(), "</head>"))
      at = *head_end;
    else if (const auto body = find_ignore_case(builder.text(), "<body"))
      at = *body;
    builder.insert(at, style_element(css));
  }
  // The shield is added even when the injection is empty, whenever a position exists.
  if (const auto at = script_position(builder.text())) builder.insert(*at, shield_element());
  if (!injection.scriptlet.empty())
    if (const auto at = script_position(builder.text())) builder.insert(*at, scriptlet_element(injection.scriptlet));
  return builder.take();
}

}  // namespace

InjectedPage inject_cosmetics_with_ranges(std::string_view page, const CosmeticInjection& injection) {
  return inject(std::string(page), injection);
}

std::string inject_cosmetics(std::string_view page, const CosmeticInjection& injection) {
  return inject(std::string(page), injection).text;
}

void inject_cosmetics_in_place(std::string& page, const CosmeticInjection& injection) {
  // Moves the page into inject and back, so spare capacity in the string can be reused.
  page = inject(std::move(page), injection).text;
}

std::size_t injected_size(const CosmeticInjection& injection) {
  const std::string css = style_sheet_content(injection);
  // The shield is always counted, so the sum is an upper bound: the shield and scriptlet are
  // skipped when "<head " has no ">".
  std::size_t size = shield_element().size();
  if (!css.empty()) size += style_element(css).size();
  if (!injection.scriptlet.empty()) size += scriptlet_element(injection.scriptlet).size();
  return size;
}

}  // namespace quorvel::adblock::proxy
