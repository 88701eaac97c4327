#pragma once
// What the Windows files share: UTF-8 and UTF-16 conversions, the system's text for an error code, and a handle
// that closes itself.
#include <windows.h>

#include <string>
#include <string_view>

namespace tagarel::win {

inline std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Lone surrogates become U+FFFD here; the core replaces what else is invalid.
inline std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The description of an error code, from module when it has its own codes (WinHTTP's), else from the system's;
// "error N" when there is none.
inline std::string errorMessage(DWORD code, HMODULE module = nullptr) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                     (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM),
                                 module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", n);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : utf8(message);
}

// A handle closed by close (CloseHandle, WinHttpCloseHandle) when it goes; null and INVALID_HANDLE_VALUE are none.
template <auto close>
struct Owned {
  HANDLE h = nullptr;
  explicit Owned(HANDLE v) : h(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (*this) close(h);
    h = v;
  }
  explicit operator bool() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};
using Handle = Owned<&CloseHandle>;

}  // namespace tagarel::win
