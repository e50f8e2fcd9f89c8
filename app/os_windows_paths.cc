// SPDX-License-Identifier: MIT
// The names that Windows opens a path by, under os.h's heading of files:
// what a device name is, and the \\?\ form that makes every other path a
// file of its own name.
#include <cstddef>
#include <cstring>
#include <cwchar>

#include "app/os_windows.h"

namespace os {

using windows::fail;
using windows::path_cap;

// Files.

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t upper(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// Whether the `n` units at `p` spell `name`, in any letter case.
bool spells(const wchar_t* p, std::size_t n, const wchar_t* name) {
  std::size_t i = 0;
  for (; i < n && name[i] != L'\0'; ++i) {
    if (upper(p[i]) != name[i]) return false;
  }
  return i == n && name[i] == L'\0';
}

// Whether the `n` units at `p` are a name the system keeps for a device:
// CON, PRN, AUX, NUL, CONIN$ and CONOUT$, and COM and LPT with a digit, the
// superscript 1, 2 and 3 among them.
bool device_name(const wchar_t* p, std::size_t n) {
  constexpr const wchar_t* plain[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* name : plain) {
    if (spells(p, n, name)) return true;
  }
  if (n != 4 || !(spells(p, 3, L"COM") || spells(p, 3, L"LPT"))) return false;
  const wchar_t d = p[3];
  return (d >= L'0' && d <= L'9') || d == L'\u00b9' || d == L'\u00b2' || d == L'\u00b3';
}

// The units of `p` (of `n`) that name it, without the dots and blanks at
// its end, which the system's own reading of a path leaves out too.
std::size_t trimmed(const wchar_t* p, std::size_t n) {
  while (n > 0 && (p[n - 1] == L'.' || p[n - 1] == L' ')) --n;
  return n;
}

// A device given alone, as in `quenlis mail.mbox NUL`: a device name with
// no folder, no drive and no extension, perhaps with a colon after it.
bool device_alone(const wchar_t* p, std::size_t n) {
  if (n > 0 && p[n - 1] == L':') --n;
  n = trimmed(p, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_separator(p[i]) || p[i] == L':') return false;
  }
  return device_name(p, n);
}

// A path in one of the system's own namespaces, \\.\ (devices, pipes) or
// \\?\ (a path taken as it is), with either separator.
bool system_namespace(const wchar_t* p, std::size_t n) {
  return n >= 4 && is_separator(p[0]) && is_separator(p[1]) && (p[2] == L'.' || p[2] == L'?') &&
         is_separator(p[3]);
}

// The full path of `p` in `out` (of `path_cap` units); false when the system
// cannot make one or it is too long.
bool full_path(const wchar_t* p, wchar_t* out) {
  const DWORD n = GetFullPathNameW(p, static_cast<DWORD>(path_cap), out, nullptr);
  if (n == 0) return fail(false);
  if (n >= path_cap) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return fail(false);
  }
  return true;
}

}  // namespace

windows::path_room::path_room()
    : units_(static_cast<wchar_t*>(
          HeapAlloc(GetProcessHeap(), 0, sizeof(wchar_t) * (3 * path_cap + prefix_cap)))) {}

windows::path_room::~path_room() {
  // Nothing is kept in it.
  if (units_ != nullptr) (void)HeapFree(GetProcessHeap(), 0, units_);
}

// The name CreateFileW is given for the UTF-8 `path`, in `room`, or null.
// A device given alone (NUL, CON) and a path in the system's namespaces are
// taken as they are. Any other path is made full and given in the form
// that begins with \\?\, which names the file itself: no device name in it
// is a device (the system's older reading made dir\nul.txt the null device
// and dir\con.txt the console), and it may be longer than 260 units.
//
// The system's full path of a path whose last name is a device name is that
// device, so the folder is made full without that name, and the name is put
// back after it.
const wchar_t* windows::open_name(const char* path, const path_room& room) {
  if (!room.made()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return fail(nullptr);
  }
  wchar_t* const given = room.given();
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, given,
                          static_cast<int>(path_cap)) == 0) {
    return fail(nullptr);
  }
  const std::size_t n = std::wcslen(given);
  // An empty path fails at the open, as it always has.
  if (n == 0 || device_alone(given, n) || system_namespace(given, n)) return given;

  // The last name, after the last separator, or after a drive's colon.
  std::size_t cut = n;
  while (cut > 0 && !is_separator(given[cut - 1])) --cut;
  if (cut == 0 && n >= 2 && given[1] == L':') cut = 2;
  const std::size_t last_len = trimmed(given + cut, n - cut);
  wchar_t* const full = room.full() + path_room::prefix_cap;
  if (last_len == 0) {
    // No name at the end (dir\, .., a drive): nothing there can be a device.
    if (!full_path(given, full)) return nullptr;
  } else {
    // The folder with its separator, or the drive, or the current folder.
    wchar_t* const folder = room.folder();
    if (cut == 0) {
      folder[0] = L'.';
      folder[1] = L'\0';
    } else {
      std::memcpy(folder, given, cut * sizeof(wchar_t));
      folder[cut] = L'\0';
    }
    if (!full_path(folder, full)) return nullptr;
    std::size_t at = std::wcslen(full);
    if (at == 0 || !is_separator(full[at - 1])) full[at++] = L'\\';
    if (at + last_len >= path_cap) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return fail(nullptr);
    }
    std::memcpy(full + at, given + cut, last_len * sizeof(wchar_t));
    full[at + last_len] = L'\0';
  }
  // C:\dir\name becomes \\?\C:\dir\name, \\server\share\name becomes
  // \\?\UNC\server\share\name.
  if (system_namespace(full, std::wcslen(full))) return full;
  const bool unc = is_separator(full[0]) && is_separator(full[1]);
  const wchar_t* const prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
  const std::size_t prefix_len = std::wcslen(prefix);
  wchar_t* const start = full - prefix_len + (unc ? 1 : 0);
  std::memcpy(start, prefix, prefix_len * sizeof(wchar_t));
  return start;
}

}  // namespace os
