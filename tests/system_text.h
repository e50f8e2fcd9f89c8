// SPDX-License-Identifier: MIT
#ifndef TESTS_SYSTEM_TEXT_H_
#define TESTS_SYSTEM_TEXT_H_

// The system's own words for the errors the tests provoke, which the program
// prints after its messages: strerror's on POSIX, the message table's on
// Windows. wine has a message table of its own that words them more briefly
// than Windows does, and the tests see it both from a Windows test program
// that runs under wine and from the end-to-end tests that run the Windows
// program under wine (QUENLIS_TESTED_UNDER_WINE).

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#endif

#include <string>

#include "app/os.h"

namespace system_text {

/// What is no open file in this test program: -1 on POSIX; on Windows -1 is
/// the handle of the process itself, and no handle is 0.
#if defined(_WIN32)
constexpr os::file not_a_file = 0;
#else
constexpr os::file not_a_file = -1;
#endif

/// The errors, by what went wrong rather than by any one system's number.
enum class error {
  no_file,        // the file is not there
  no_folder,      // a folder on the way to it is not there
  denied,         // no permission
  too_many_open,  // the process has no handle left
  disk_full,      // no room left for a write
  directory,      // a directory where a file was wanted
  bad_handle,     // a call given what is no open file
  out_of_memory,  // the system had no storage to give
  short_read,     // a read failed without saying why
  interrupted,    // a read that a stop cut short
};

#if defined(_WIN32)
/// True in a Windows program that runs under wine.
inline bool under_wine() {
  const HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  return nt != nullptr && GetProcAddress(nt, "wine_get_version") != nullptr;
}
#endif

/// The number that `os::last_error` gives for `e` in this test program.
inline int code(error e) {
  switch (e) {
#if defined(_WIN32)
    case error::no_file:
      return ERROR_FILE_NOT_FOUND;
    case error::no_folder:
      return ERROR_PATH_NOT_FOUND;
    case error::denied:
      return ERROR_ACCESS_DENIED;
    case error::too_many_open:
      return ERROR_TOO_MANY_OPEN_FILES;
    case error::disk_full:
      return ERROR_DISK_FULL;
    case error::directory:
      return ERROR_DIRECTORY;
    case error::bad_handle:
      return ERROR_INVALID_HANDLE;
    case error::out_of_memory:
      return ERROR_NOT_ENOUGH_MEMORY;
    case error::short_read:
      return ERROR_READ_FAULT;
    case error::interrupted:
      return ERROR_OPERATION_ABORTED;
#else
    case error::no_file:
      return ENOENT;
    case error::no_folder:
      return ENOENT;
    case error::denied:
      return EACCES;
    case error::too_many_open:
      return EMFILE;
    case error::disk_full:
      return ENOSPC;
    case error::directory:
      return EISDIR;
    case error::bad_handle:
      return EBADF;
    case error::out_of_memory:
      return ENOMEM;
    case error::short_read:
      return EIO;
    case error::interrupted:
      return EINTR;
#endif
  }
  return 0;
}

/// What the program prints for `e`, without the line feed after it.
inline std::string text(error e) {
#if defined(_WIN32)
  const bool wine = under_wine();
#elif defined(QUENLIS_TESTED_UNDER_WINE)
  // The program under test is the Windows one, and it runs under wine.
  constexpr bool wine = true;
#endif
#if defined(_WIN32) || defined(QUENLIS_TESTED_UNDER_WINE)
  switch (e) {
    case error::no_file:
      return wine ? "File not found." : "The system cannot find the file specified.";
    case error::no_folder:
      return wine ? "Path not found." : "The system cannot find the path specified.";
    case error::denied:
      return wine ? "Access denied." : "Access is denied.";
    case error::too_many_open:
      return wine ? "Too many open files." : "The system cannot open the file.";
    case error::disk_full:
      return wine ? "Disk full." : "There is not enough space on the disk.";
    case error::directory:
      return wine ? "Directory name invalid." : "The directory name is invalid.";
    case error::bad_handle:
      return wine ? "Invalid handle." : "The handle is invalid.";
    case error::out_of_memory:
      return wine ? "Not enough memory."
                  : "Not enough memory resources are available to process this command.";
    case error::short_read:
      return wine ? "Read fault." : "The system cannot read from the specified device.";
    case error::interrupted:
      return wine ? "I/O operation aborted."
                  : "The I/O operation has been aborted because of either a thread exit or an "
                    "application request.";
  }
#else
  switch (e) {
    case error::no_file:
      return "No such file or directory";
    case error::no_folder:
      return "No such file or directory";
    case error::denied:
      return "Permission denied";
    case error::too_many_open:
      return "Too many open files";
    case error::disk_full:
      return "No space left on device";
    case error::directory:
      return "Is a directory";
    case error::bad_handle:
      return "Bad file descriptor";
    case error::out_of_memory:
      return "Cannot allocate memory";
    case error::short_read:
      return "Input/output error";
    case error::interrupted:
      return "Interrupted system call";
  }
#endif
  return {};
}

}  // namespace system_text

#endif  // TESTS_SYSTEM_TEXT_H_
