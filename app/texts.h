// SPDX-License-Identifier: MIT
#ifndef APP_TEXTS_H_
#define APP_TEXTS_H_

// Every message the program prints, each written once here. The lines of
// the candidates are the one exception: harvest/chunk_output.h holds their
// words beside `put_line`, which makes them, since the library may not look
// up into the program. A message with a %s gets the file's name there
// (`console::report_error`).

namespace texts {

/// The wrong argument count; the prompt follows it.
inline constexpr char usage[] = "Bad count of arguments! Usage: quenlis <srcfile> <dstfile>\n";

/// The first lines of every run with two arguments. The number is the
/// project's version (CMakeLists.txt), its only place.
inline constexpr char banner[] = "Quenlis " QUENLIS_VERSION
                                 " Copyright (C) 2026 the Quenlis developers\n"
                                 "This is beta version!!!\n";

/// Before the wait for Return, however the run ended.
inline constexpr char prompt[] = "Press return to continue...\n";

// A failure names the file on standard output; the system's description
// of the error follows on standard error.
inline constexpr char cannot_read[] = "Unable to open file %s for reading: ";
inline constexpr char cannot_write[] = "Unable to open file %s for writing: ";
inline constexpr char read_failed[] = "Error reading from file %s: ";
inline constexpr char write_failed[] = "Error writing to file %s: ";
// The storage for the chunks of the source could not be had.
inline constexpr char out_of_memory[] = "Not enough memory to scan file %s: ";

/// The description that the program gives of its own refusal, for a
/// destination that is the source under another name.
inline constexpr char same_file[] = "Source and destination are the same file";

// Where a regular source came to its end short of the size it had at the
// start and is smaller now, after "Error reading from file F: ": by how much
// less, and how much was read.
inline constexpr char shrank[] = "File shrank by %lld bytes while it was read; %lld bytes read";

/// Said on standard error, before the system's description, when a write
/// to standard output fails.
inline constexpr char output_failed[] = "quenlis: error writing to standard output: ";

/// Said on standard error for a QUENLIS_THREADS that is not taken.
inline constexpr char bad_threads[] =
    "quenlis: QUENLIS_THREADS must be a number from 1 to 256; using the automatic count";

/// The benchmark's own line (QUENLIS_BENCH_COUNTS), with the count.
inline constexpr char storage_waits[] = "quenlis: chunks that waited for storage: %lld";

}  // namespace texts

#endif  // APP_TEXTS_H_
