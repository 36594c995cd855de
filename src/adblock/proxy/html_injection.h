// What the proxy adds to an HTML page: a style sheet that hides the page's
// ad elements, a script that keeps WebRTC from reaching STUN servers (which
// would reveal the user's address around the tunnel), and the page's
// scriptlet code.
//
//   CosmeticInjection what{.hide_selectors = {".ad", "#banner"}, .scriptlet = ""};
//   std::string page = inject_cosmetics(html, what);
//   // <head> + shield ... own head ... <style id="quorvel-cosmetic"> + </head>
//
// The style sheet goes before the first "</head>", else before the first
// "<body", else at the very start; the shield and then the scriptlet go
// right after the first "<head>" (or the ">" closing a "<head " tag), else
// at the very start, the scriptlet landing in front of the shield. Tags are
// found with ASCII letters compared without case, at byte offsets of the
// page itself. The injected texts cannot end their own element early: "<"
// in CSS is written as the escape "\3c ", and "</script" in the scriptlet
// as "<\/script".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::adblock::proxy {

struct CosmeticInjection {
  std::vector<std::string> hide_selectors;
  // Elements to restyle: (selector, declarations).
  std::vector<std::pair<std::string, std::vector<std::string>>> style_rules;
  std::string scriptlet;  // empty when the page has none

  bool empty() const { return hide_selectors.empty() && style_rules.empty() && scriptlet.empty(); }
};

// The shield script: filters ICE servers with a "stun:" URL out of every
// RTCPeerConnection configuration; the constructor it installs can be
// neither replaced nor reconfigured by the page.
extern const std::string_view kWebrtcShieldScript;

inline constexpr std::string_view kStyleOpen = "<style id=\"quorvel-cosmetic\">";
inline constexpr std::string_view kShieldOpen = "<script id=\"quorvel-webrtc-shield\">";
inline constexpr std::string_view kScriptletOpen = "<script id=\"quorvel-scriptlet\">";

// Style-sheet content: one rule per hide selector, so that a selector the
// browser rejects does not cancel the others, then one per style rule.
std::string style_sheet_content(const CosmeticInjection& injection);

// The three elements, each with its line feeds around it.
std::string style_element(std::string_view content);
std::string shield_element();
std::string scriptlet_element(std::string_view scriptlet);

// First occurrence of `tag` in `page`, ASCII letters compared without case.
std::optional<std::size_t> find_ignore_case(std::string_view page, std::string_view tag);

// Where each element was put, as [offset, offset + length) in the result.
struct InsertedRange {
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct InjectedPage {
  std::string text;
  std::vector<InsertedRange> inserted;  // in no particular order
};

InjectedPage inject_cosmetics_with_ranges(std::string_view page, const CosmeticInjection& injection);
std::string inject_cosmetics(std::string_view page, const CosmeticInjection& injection);
// The same, in `page` itself: with injected_size() bytes of room past its
// end, the page is not copied.
void inject_cosmetics_in_place(std::string& page, const CosmeticInjection& injection);
// How many bytes inject_cosmetics adds at most.
std::size_t injected_size(const CosmeticInjection& injection);

}  // namespace quorvel::adblock::proxy
