#include "app/sinks.h"

#include <cstddef>
#include <cstdint>

#include "app/console.h"

namespace sinks {
namespace {

void print_wrong_match(void*, const char* text, std::size_t len, std::int64_t line_no) {
  console::print_candidate("Wrong match at string ", line_no, text, len, "\" is not email!\n");
}

void offer_to_filter(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  harvest::offer_address(*static_cast<harvest::match_filter*>(ctx), text, len, line_no);
}

void print_match(void*, const char* address, std::size_t len, std::int64_t line_no) {
  console::print_candidate("Match found at string ", line_no, address, len, "\"\n");
}

void report_write_failure(void*, const char* dstfile) {
  console::report_error("Error writing to file %s: ", dstfile);
}

}  // namespace

harvest::scanner_sink scanner_to_console(harvest::match_filter* filter) {
  return {print_wrong_match, offer_to_filter, filter};
}

harvest::filter_sink filter_to_console() { return {print_match, report_write_failure, nullptr}; }

}  // namespace sinks
