// Text conversions of the Win32 back end: UTF-8 (the core's text) to and
// from UTF-16 (the W functions), and the OS's message for an error code.
// Included only by the *_win32.cpp sources.
#pragma once

#include <windows.h>

#include <string>
#include <system_error>

namespace quorvel::platform::windows {

inline std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::string os_text(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

}  // namespace quorvel::platform::windows
