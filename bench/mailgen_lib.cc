// SPDX-License-Identifier: MIT
#include "bench/mailgen_lib.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A mailbox that looks like an ordinary person's mail spool: mbox "From "
// separators, long folded Received chains (some with IPv6 addresses full of
// colons), DKIM signatures whose h= lists contain "to:", list headers with
// mailto: links, display names in every common form, replies with quoted
// text, forwarded blocks, HTML alternatives and base64 attachments. What
// matters for a benchmark is the mix of bytes that a scanner must look at
// twice: "t", "T", "o", colons and line ends at their usual density, and
// "To:" in headers, bodies and links alike.
//
// Two mixes share the code. The real one has the keyword density of the mail
// people keep today: about one "to:" per KiB, a third of them in mailto:
// links of HTML parts (signatures, Gmail and Outlook reply histories, list
// footers), nine in ten of the candidates accepted. The sparse one is the
// first version of this generator, kept byte for byte: more plain text, more
// and larger attachments, one "to:" per 2 KiB, two thirds accepted. To keep
// its bytes, every random draw the real mix adds sits behind a test of the mix.
//
// Everything comes from one splitmix64 stream seeded by the options, so the
// same options give the same bytes everywhere.

namespace mailgen {

namespace {

using std::string_view;

struct rng {
  std::uint64_t state;

  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n): a multiply and a shift instead of a division.
  std::uint32_t below(std::uint32_t n) {
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
  }
  std::uint32_t between(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  template <typename T, std::size_t n>
  const T& pick(const T (&items)[n]) {
    return items[below(static_cast<std::uint32_t>(n))];
  }
};

constexpr string_view first_names[] = {
    "James", "Mary",   "Robert", "Patricia", "John",   "Jennifer", "Michael", "Linda",  "David",
    "Elena", "Ahmed",  "Sofia",  "Lukas",    "Hannah", "Mateo",    "Yuki",    "Wei",    "Priya",
    "Olga",  "Pierre", "Ingrid", "Tomasz",   "Chloe",  "Kwame",    "Fatima",  "Noah",   "Emma",
    "Liam",  "Olivia", "Lars",   "Anna",     "Diego",  "Sara",     "Thomas",  "Laura",  "Daniel",
    "Julia", "Marco",  "Aisha",  "Oscar",    "Greta",  "Tobias",   "Irene",   "Victor", "Nadia",
    "Hugo",  "Clara",  "Felix",  "Rosa",     "Stefan", "Ines",     "Pavel",   "Lea",    "Omar",
    "Vera",  "Jonas",  "Maya",   "Arjun",    "Zoe",    "Bruno"};
constexpr string_view surnames[] = {
    "Smith",    "Johnson", "Williams", "Brown",   "Garcia",  "Miller",     "Davis",  "Martinez",
    "Mueller",  "Schmidt", "Rossi",    "Bianchi", "Dubois",  "Lefebvre",   "Novak",  "Kowalski",
    "Tanaka",   "Sato",    "Chen",     "Wang",    "Patel",   "Sharma",     "Ivanov", "Petrov",
    "Hansen",   "Larsen",  "Nilsson",  "Berg",    "Moreau",  "Fischer",    "Weber",  "Wagner",
    "Becker",   "Hoffman", "Silva",    "Santos",  "Costa",   "Oliveira",   "Kim",    "Lee",
    "Park",     "Nguyen",  "Tran",     "Okafor",  "Mensah",  "Haddad",     "Cohen",  "Levi",
    "Andersen", "Jensen",  "Murphy",   "Kelly",   "O'Brien", "Fitzgerald", "Walsh",  "Byrne",
    "Horvat",   "Kovacs",  "Popescu",  "Georgiou"};
constexpr string_view domains[] = {
    "example.org",       "example.com",          "example.net",
    "mail.example.org",  "acme-corp.com",        "globex.net",
    "initech.com",       "umbrella.co.uk",       "hooli.io",
    "cs.uni-example.de", "lists.debian.example", "stark-industries.com",
    "wayne-ent.com",     "tyrell.example",       "cyberdyne.example",
    "posteo.example",    "fastmail.example",     "gmx.example",
    "web.example",       "yandex.example",       "research.example.edu",
    "mit.example.edu",   "dept.example.ac.uk",   "softwarehaus.example"};
constexpr string_view words[] = {
    "the",      "to",       "and",      "of",       "a",         "in",       "that",    "is",
    "for",      "it",       "with",     "as",       "was",       "on",       "be",      "at",
    "by",       "this",     "have",     "or",       "one",       "had",      "not",     "but",
    "what",     "all",      "were",     "when",     "we",        "there",    "can",     "an",
    "your",     "which",    "their",    "said",     "if",        "do",       "will",    "each",
    "about",    "how",      "up",       "out",      "them",      "then",     "she",     "many",
    "some",     "so",       "these",    "would",    "other",     "into",     "has",     "more",
    "time",     "two",      "like",     "see",      "number",    "no",       "way",     "could",
    "people",   "than",     "first",    "water",    "been",      "call",     "who",     "its",
    "now",      "find",     "long",     "down",     "day",       "did",      "get",     "come",
    "made",     "may",      "part",     "meeting",  "project",   "report",   "draft",   "review",
    "attached", "please",   "thanks",   "tomorrow", "today",     "tonight",  "total",   "toward",
    "together", "top",      "topic",    "tool",     "token",     "total",    "tour",    "town",
    "budget",   "deadline", "schedule", "contract", "invoice",   "server",   "release", "patch",
    "build",    "test",     "results",  "customer", "team",      "question", "answer",  "update",
    "notes",    "slides",   "version",  "comments", "feedback",  "agenda",   "minutes", "quarter",
    "estimate", "proposal", "approval", "sign-off", "workshop",  "travel",   "hotel",   "flight",
    "photo",    "story",    "history",  "factory",  "protocol",  "auto",     "photon",  "motor",
    "tomato",   "potato",   "ratio",    "studio",   "portfolio", "toast",    "Toronto", "Tokyo"};
constexpr string_view subjects[] = {"Meeting notes for Tuesday",
                                    "Quarterly report draft",
                                    "Invoice 2023-0412 overdue",
                                    "Re-scheduling the design review",
                                    "Travel plans for the conference",
                                    "[PATCH v3 2/7] scanner: count line feeds by the block",
                                    "[announce] Release 4.2.1 is out",
                                    "Question about the build system",
                                    "Your order has shipped",
                                    "Holiday photos",
                                    "Budget approval needed by Friday",
                                    "Contract renewal: terms to review",
                                    "Lunch tomorrow?",
                                    "Server maintenance window this weekend",
                                    "Fwd: Updated agenda",
                                    "Minutes of the board meeting",
                                    "Welcome to the team!",
                                    "Bug 48213: crash when opening large files",
                                    "Proposal for the new office layout",
                                    "Reminder: timesheets due today"};
constexpr string_view time_zones[] = {"+0000", "-0500", "+0100", "+0200",
                                      "-0800", "+0530", "+0900", "-0300"};
constexpr string_view day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr string_view mailers[] = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:102.0) Gecko/20100101 Thunderbird/102.15.1",
    "Microsoft Outlook 16.0",
    "Apple Mail (2.3731.700.6)",
    "Evolution 3.46.4-2",
    "Roundcube Webmail/1.6.5",
    "mutt/2.2.9 (2022-11-12)"};
constexpr string_view attachment_types[][2] = {
    {"application/pdf", "pdf"},
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"application/zip", "zip"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.ms-excel", "xls"}};
constexpr string_view tls_lines[] = {
    "(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits)\n"
    "\t key-exchange X25519 server-signature RSA-PSS (2048 bits) server-digest SHA256)",
    "(using TLSv1.2 with cipher ECDHE-RSA-AES128-GCM-SHA256 (128/128 bits))"};

// What Word puts at the head of every HTML message Outlook sends, shortened.
constexpr string_view word_style =
    "<style><!--\n"
    "/* Font Definitions */\n"
    "@font-face\n"
    "\t{font-family:\"Cambria Math\";\n"
    "\tpanose-1:2 4 5 3 5 4 6 3 2 4;}\n"
    "@font-face\n"
    "\t{font-family:Calibri;\n"
    "\tpanose-1:2 15 5 2 2 2 4 3 2 4;}\n"
    "/* Style Definitions */\n"
    "p.MsoNormal, li.MsoNormal, div.MsoNormal\n"
    "\t{margin:0cm;\n"
    "\tfont-size:11.0pt;\n"
    "\tfont-family:\"Calibri\",sans-serif;\n"
    "\tmso-fareast-language:EN-US;}\n"
    "a:link, span.MsoHyperlink\n"
    "\t{mso-style-priority:99;\n"
    "\tcolor:#0563C1;\n"
    "\ttext-decoration:underline;}\n"
    "span.EmailStyle17\n"
    "\t{mso-style-type:personal-compose;\n"
    "\tfont-family:\"Calibri\",sans-serif;\n"
    "\tcolor:windowtext;}\n"
    ".MsoChpDefault\n"
    "\t{mso-style-type:export-only;\n"
    "\tfont-size:10.0pt;\n"
    "\tmso-fareast-language:EN-US;}\n"
    "@page WordSection1\n"
    "\t{size:612.0pt 792.0pt;\n"
    "\tmargin:72.0pt 72.0pt 72.0pt 72.0pt;}\n"
    "div.WordSection1\n"
    "\t{page:WordSection1;}\n"
    "--></style>\n";

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int wrap_column = 72;
constexpr int fold_column = 76;
constexpr int base64_column = 76;
constexpr std::size_t people_count = 3000;
constexpr std::size_t thread_memory = 64;
// Messages are cut into the output in pieces of about this size: large
// enough that write calls cost nothing, small enough to stay in cache.
constexpr std::size_t chunk_size = 4 << 20;

struct person {
  std::string name;
  std::string address;
};

struct sent_message {
  std::string subject;
  std::string message_id;
  std::size_t sender;
};

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

class writer {
 public:
  writer(const options& o, std::string& out) : out_(out), crlf_(o.crlf), real_(o.mix == mix::real) {
    r_.state = o.seed;
    people_.reserve(people_count);
    for (std::size_t i = 0; i < people_count; ++i) people_.push_back(make_person());
    // Some time in 2019 to 2024, then forward message by message.
    const std::int64_t day = r_.below(6 * 365);
    clock_ = 1546300800 + day * 86400 + r_.below(86400);
  }

  void message() {
    clock_ += r_.between(20, 5400);
    const std::size_t sender = pick_person();
    const bool reply = !thread_.empty() && r_.chance(45);
    const sent_message* parent =
        reply ? &thread_[r_.below(static_cast<std::uint32_t>(thread_.size()))] : nullptr;
    const std::size_t to = parent != nullptr && r_.chance(80) ? parent->sender : pick_person();
    const bool listed = r_.chance(20);
    const string_view zone = r_.pick(time_zones);

    // The mbox separator, in asctime's layout with the day padded by a blank.
    put("From ");
    put(people_[sender].address);
    put(' ');
    put_asctime(clock_);
    eol();

    put("Return-Path: <");
    put(people_[sender].address);
    put('>');
    eol();
    if (real_) {
      // Delivery agents stamp the envelope recipient, some in more than one
      // header: Delivered-To (Postfix, qmail), X-Original-To (Postfix before
      // alias expansion), Envelope-to (Exim).
      if (r_.chance(85)) header_line("Delivered-To: ", people_[to].address);
      if (r_.chance(30)) header_line("X-Original-To: ", people_[to].address);
      if (r_.chance(25)) header_line("Envelope-to: ", people_[to].address);
    } else if (r_.chance(60)) {
      put(r_.chance(50) ? "Delivered-To: " : "X-Original-To: ");
      put(people_[to].address);
      eol();
    }
    const int hops = static_cast<int>(r_.between(2, 5));
    for (int i = 0; i < hops; ++i)
      received(people_[to].address, clock_ - i * std::int64_t{r_.between(0, 3)}, zone);
    if (r_.chance(real_ ? 45 : 55)) dkim(people_[sender].address);

    put("From: ");
    put_person(sender);
    eol();
    address_header("To: ", to, r_.chance(25) ? r_.between(2, 9) : 1);
    if (r_.chance(30)) {
      const std::size_t cc = pick_person();
      address_header("Cc: ", cc, r_.between(1, 6));
    }
    if (r_.chance(10)) {
      put("Reply-To: ");
      put_person(r_.chance(50) ? sender : pick_person());
      eol();
    }

    std::string subject = make_subject(parent);
    folded_header("Subject: ", subject);

    put("Date: ");
    put_date(clock_, zone);
    eol();
    std::string message_id = make_message_id(people_[sender].address);
    put("Message-ID: ");
    put(message_id);
    eol();
    if (parent != nullptr) {
      put("In-Reply-To: ");
      put(parent->message_id);
      eol();
      put("References: ");
      put(parent->message_id);
      eol();
      put('\t');
      put(make_message_id(people_[to].address));
      eol();
    }
    list_ = {};
    if (listed) list_headers();
    if (r_.chance(40)) {
      put("User-Agent: ");
      put(r_.pick(mailers));
      eol();
    }
    put("MIME-Version: 1.0");
    eol();

    content(parent, sender, to);
    eol();  // the blank line that ends a message in an mbox

    if (thread_.size() < thread_memory) {
      thread_.push_back({std::move(subject), std::move(message_id), sender});
    } else {
      thread_[r_.below(static_cast<std::uint32_t>(thread_memory))] = {
          std::move(subject), std::move(message_id), sender};
    }
  }

 private:
  std::string make_subject(const sent_message* parent) {
    std::string subject;
    if (parent != nullptr) {
      if (parent->subject.compare(0, 4, "Re: ") != 0) subject = "Re: ";
      subject += parent->subject;
      return subject;
    }
    subject = r_.pick(subjects);
    if (r_.chance(30)) {
      subject += " (";
      subject += r_.pick(words);
      subject += ' ';
      subject += r_.pick(words);
      subject += ')';
    }
    return subject;
  }

  // The Content-Type header and the body: plain text, text with an HTML
  // alternative, or text with attachments.
  void content(const sent_message* parent, std::size_t sender, std::size_t to) {
    const std::uint32_t kind = r_.below(100);
    // Sparse: 55% plain, 30% with an HTML alternative, 15% with attachments
    // after a plain text. Real: 22%, 66% and 12%, the attachments after text
    // and HTML, as today's clients write them.
    const std::uint32_t plain_below = real_ ? 22 : 55;
    const std::uint32_t alternative_below = real_ ? 88 : 85;
    if (kind < plain_below) {
      plain_type();
      eol();
      text_body(parent, sender, to);
    } else if (kind < alternative_below) {
      alternative(parent, sender, to);
    } else {
      const std::string boundary = make_boundary();
      put("Content-Type: multipart/mixed; boundary=\"");
      put(boundary);
      put('"');
      eol();
      eol();
      put("This is a multi-part message in MIME format.");
      eol();
      part_start(boundary);
      if (real_) {
        alternative(parent, sender, to);
      } else {
        plain_type();
        eol();
        text_body(parent, sender, to);
      }
      const int files = r_.chance(80) ? 1 : 2;
      for (int i = 0; i < files; ++i) attachment(boundary);
      part_end(boundary);
    }
  }

  // multipart/alternative: the text, then the same message in HTML.
  void alternative(const sent_message* parent, std::size_t sender, std::size_t to) {
    const std::string boundary = make_boundary();
    put("Content-Type: multipart/alternative;");
    eol();
    put("\tboundary=\"");
    put(boundary);
    put('"');
    eol();
    eol();
    part_start(boundary);
    plain_type();
    eol();
    text_body(parent, sender, to);
    part_start(boundary);
    put("Content-Type: text/html; charset=\"UTF-8\"");
    eol();
    put("Content-Transfer-Encoding: 7bit");
    eol();
    eol();
    if (real_) {
      html_body_real(parent, sender, to);
    } else {
      html_body(sender);
    }
    part_end(boundary);
  }

  void header_line(string_view name, string_view value) {
    put(name);
    put(value);
    eol();
  }

  void put(char c) { out_.push_back(c); }
  void put(string_view s) { out_.append(s.data(), s.size()); }
  void eol() {
    if (crlf_) out_.push_back('\r');
    out_.push_back('\n');
  }
  void put_number(std::uint64_t v, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) out_.push_back(digits[--n]);
  }
  void put_hex(int count, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::uint64_t bits = r_.next();
    for (int i = 0; i < count; ++i) {
      if (i % 16 == 15) bits = r_.next();
      out_.push_back(digits[bits & 15]);
      bits >>= 4;
    }
  }

  person make_person() {
    const string_view first = r_.pick(first_names);
    const string_view last = r_.pick(surnames);
    const string_view domain = r_.pick(domains);
    person p;
    p.name.append(first).append(" ").append(last);
    std::string local;
    auto lower = [&local](string_view s) {
      for (const char c : s) {
        if (c == '\'') continue;
        local.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
    };
    switch (r_.below(6)) {
      case 0:
        lower(first);
        local.push_back('.');
        lower(last);
        break;
      case 1:
        lower(first.substr(0, 1));
        lower(last);
        break;
      case 2:
        lower(first);
        break;
      case 3:
        lower(first);
        local.push_back('_');
        lower(last);
        break;
      case 4:
        lower(last);
        local.push_back('.');
        lower(first);
        break;
      default:
        lower(first);
        local += std::to_string(r_.between(1, 99));
        break;
    }
    p.address = local + "@" + std::string(domain);
    return p;
  }

  // Low indices come up far more often, so a few correspondents dominate
  // as they do in real mail and addresses repeat.
  std::size_t pick_person() {
    const std::uint32_t n = people_count;
    return std::min(r_.below(n), std::min(r_.below(n), r_.below(n)));
  }

  void put_person(std::size_t i) {
    const person& p = people_[i];
    // The sparse mix puts a display name first in six of ten; the real mix,
    // whose headers are mostly written by programs, in three of twenty.
    std::uint32_t form = r_.below(real_ ? 20 : 10);
    if (real_) form = form < 2 ? 0 : form < 3 ? 3 : form < 12 ? 6 : form < 16 ? 8 : 9;
    switch (form) {
      case 0:
      case 1:
      case 2:
        put('"');
        put(p.name);
        put("\" <");
        put(p.address);
        put('>');
        break;
      case 3:
      case 4:
      case 5:
        put(p.name);
        put(" <");
        put(p.address);
        put('>');
        break;
      case 6:
      case 7:
        put(p.address);
        break;
      case 8:
        put('<');
        put(p.address);
        put('>');
        break;
      default:
        put(p.address);
        put(" (");
        put(p.name);
        put(')');
        break;
    }
  }

  // A header of one or more recipients, folded onto continuation lines
  // where it would pass the usual column.
  void address_header(string_view name, std::size_t first, std::uint32_t count) {
    put(name);
    std::size_t line_start = out_.size() - name.size();
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t mark = out_.size();
      put_person(i == 0 ? first : pick_person());
      if (i + 1 < count) put(',');
      if (i > 0 && out_.size() - line_start > fold_column) {
        // Move what was just written onto a continuation line.
        std::string entry = out_.substr(mark);
        out_.resize(mark - 1);  // drop the blank before it
        eol();
        line_start = out_.size();
        put(r_.chance(50) ? "\t" : "    ");
        put(entry);
      }
      if (i + 1 < count) put(' ');
    }
    eol();
  }

  void folded_header(string_view name, string_view text) {
    put(name);
    int column = static_cast<int>(name.size());
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t space = text.find(' ', at + 1);
      if (space == string_view::npos) space = text.size();
      const string_view piece = text.substr(at, space - at);
      if (column + static_cast<int>(piece.size()) > fold_column && at > 0) {
        eol();
        column = 0;
      }
      put(piece);
      column += static_cast<int>(piece.size());
      at = space;
    }
    eol();
  }

  void put_clock(std::int64_t t) {
    const std::int64_t s = t % 86400;
    put_number(static_cast<std::uint64_t>(s / 3600), 2);
    put(':');
    put_number(static_cast<std::uint64_t>(s / 60 % 60), 2);
    put(':');
    put_number(static_cast<std::uint64_t>(s % 60), 2);
  }

  // "Mon, 3 Mar 2025 03:13:10 +0000"
  void put_date(std::int64_t t, string_view zone) {
    const std::int64_t days = t / 86400;
    int y;
    unsigned m;
    unsigned d;
    civil_from_days(days, y, m, d);
    put(day_names[(days + 4) % 7]);
    put(", ");
    put_number(d);
    put(' ');
    put(month_names[m - 1]);
    put(' ');
    put_number(static_cast<std::uint64_t>(y));
    put(' ');
    put_clock(t);
    put(' ');
    put(zone);
  }

  // "Mon Mar  3 03:13:10 2025"
  void put_asctime(std::int64_t t) {
    const std::int64_t days = t / 86400;
    int y;
    unsigned m;
    unsigned d;
    civil_from_days(days, y, m, d);
    put(day_names[(days + 4) % 7]);
    put(' ');
    put(month_names[m - 1]);
    put(d < 10 ? "  " : " ");
    put_number(d);
    put(' ');
    put_clock(t);
    put(' ');
    put_number(static_cast<std::uint64_t>(y));
  }

  void put_ip() {
    static constexpr string_view nets[] = {"192.0.2.", "198.51.100.", "203.0.113."};
    put(r_.pick(nets));
    put_number(r_.between(1, 254));
  }

  void put_ipv6() {
    put("2001:db8:");
    for (int i = 0; i < 5; ++i) {
      put_hex(static_cast<int>(r_.between(1, 4)), false);
      if (i < 4) put(':');
    }
  }

  void received(string_view rcpt, std::int64_t t, string_view zone) {
    const string_view relay = r_.pick(domains);
    put("Received: from ");
    if (r_.chance(30)) {
      put("localhost (localhost [127.0.0.1])");
    } else {
      put("smtp");
      put_number(r_.between(1, 40));
      put('.');
      put(relay);
      put(" (smtp");
      put_number(r_.between(1, 40));
      put('.');
      put(relay);
      put(" [");
      if (r_.chance(30)) {
        put("IPv6:");
        put_ipv6();
      } else {
        put_ip();
      }
      put("])");
    }
    eol();
    if (r_.chance(40)) {
      // The TLS note runs over two lines of its own.
      const string_view tls = r_.pick(tls_lines);
      put('\t');
      for (const char c : tls) {
        if (c == '\n') {
          eol();
        } else {
          put(c);
        }
      }
      eol();
    }
    if (r_.chance(25)) {
      put("\tby ");
      put_ipv6();
      put(" with SMTP id ");
      put_hex(static_cast<int>(r_.between(10, 16)), false);
      put("csp");
      put_number(r_.between(100000, 9999999));
      put(';');
    } else {
      put("\tby mx");
      put_number(r_.between(1, 4));
      put('.');
      put(r_.pick(domains));
      put(r_.chance(50) ? " (Postfix) with ESMTPS id " : " with ESMTP id ");
      put_hex(14, true);
      eol();
      put("\tfor <");
      put(rcpt);
      put(">;");
    }
    put(' ');
    put_date(t, zone);
    if (r_.chance(50)) put(" (UTC)");
    eol();
  }

  // Ten digits from each 64 random bits, written in place: attachments are
  // most of the bytes, so this loop sets the generator's speed.
  void base64_run(int count) {
    const std::size_t at = out_.size();
    out_.resize(at + static_cast<std::size_t>(count));
    char* q = out_.data() + at;
    while (count > 0) {
      std::uint64_t bits = r_.next();
      for (int i = 0; i < 10 && count > 0; ++i, --count) {
        *q++ = base64_digits[bits & 63];
        bits >>= 6;
      }
    }
  }

  void dkim(string_view sender) {
    put("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=");
    put(sender.substr(sender.find('@') + 1));
    put(';');
    eol();
    put("\ts=selector");
    put_number(r_.between(1, 2));
    put("; t=");
    put_number(static_cast<std::uint64_t>(clock_));
    put(';');
    eol();
    // Exchange signs without the To header, so a third of the real mix's
    // signatures hold no keyword; the others hold one rejected candidate.
    if (real_ && r_.chance(33)) {
      put("\th=From:Date:Subject:Message-ID:Content-Type:MIME-Version:"
          "X-MS-Exchange-SenderADCheck;");
    } else {
      put(r_.chance(50) ? "\th=from:to:cc:subject:date:message-id:mime-version:content-type;"
                        : "\th=From:To:Subject:Date:Message-ID:In-Reply-To:References;");
    }
    eol();
    put("\tbh=");
    base64_run(43);
    put("=;");
    eol();
    put("\tb=");
    base64_run(70);
    eol();
    for (int i = 0; i < 4; ++i) {
      put("\t ");
      base64_run(70);
      eol();
    }
  }

  void list_headers() {
    static constexpr string_view lists[] = {"dev", "users", "announce", "security", "general"};
    const string_view list = r_.pick(lists);
    list_ = list;
    put("List-Id: <");
    put(list);
    put(".lists.example.org>");
    eol();
    put("List-Unsubscribe: <mailto:");
    put(list);
    put("-leave@lists.example.org>,");
    eol();
    put("\t<https://lists.example.org/mailman/options/");
    put(list);
    put('>');
    eol();
    put("List-Post: <mailto:");
    put(list);
    put("@lists.example.org>");
    eol();
    put("Precedence: list");
    eol();
  }

  std::string make_message_id(string_view address) {
    std::string id = "<";
    const std::size_t mark = out_.size();
    put_number(static_cast<std::uint64_t>(clock_));
    put('.');
    put_hex(12, false);
    id.append(out_.data() + mark, out_.size() - mark);
    out_.resize(mark);
    id += '@';
    id += address.substr(address.find('@') + 1);
    id += '>';
    return id;
  }

  std::string make_boundary() {
    const std::size_t mark = out_.size();
    if (r_.chance(50)) {
      put("----=_Part_");
      put_number(r_.between(1000, 999999));
      put('_');
      put_number(r_.between(1000, 999999));
      put('.');
      put_number(static_cast<std::uint64_t>(clock_) * 1000 + r_.below(1000));
    } else {
      put("0000000000");
      put_hex(18, false);
    }
    std::string boundary = out_.substr(mark);
    out_.resize(mark);
    return boundary;
  }

  void part_start(string_view boundary) {
    eol();
    put("--");
    put(boundary);
    eol();
  }

  void part_end(string_view boundary) {
    eol();
    put("--");
    put(boundary);
    put("--");
    eol();
  }

  void plain_type() {
    put(r_.chance(70) ? "Content-Type: text/plain; charset=\"UTF-8\"; format=flowed"
                      : "Content-Type: text/plain; charset=us-ascii");
    eol();
    put("Content-Transfer-Encoding: ");
    put(r_.chance(80) ? "7bit" : "8bit");
    eol();
  }

  void put_url() {
    static constexpr string_view paths[] = {"docs",  "wiki", "issues",  "pull",
                                            "files", "d",    "meeting", "calendar"};
    put(r_.chance(90) ? "https://" : "http://");
    if (r_.chance(50)) put("www.");
    put(r_.pick(domains));
    put('/');
    put(r_.pick(paths));
    put('/');
    put_number(r_.between(1, 99999));
    if (r_.chance(40)) {
      put("?id=");
      put_hex(8, false);
      put("&ref=mail");
    }
  }

  // Sentences of pool words wrapped at the usual column, each line opened
  // with `prefix` (empty, "> " or ">> ").
  void paragraph(string_view prefix, int sentences) {
    put(prefix);
    int column = static_cast<int>(prefix.size());
    bool line_empty = true;
    char word[128];
    for (int s = 0; s < sentences; ++s) {
      const int count = static_cast<int>(r_.between(4, 16));
      for (int w = 0; w < count; ++w) {
        std::size_t n;
        if (r_.chance(2)) {
          const std::size_t mark = out_.size();
          put_url();
          n = std::min(out_.size() - mark, sizeof word - 1);
          std::memcpy(word, out_.data() + mark, n);
          out_.resize(mark);
        } else {
          const string_view pick = r_.pick(words);
          n = pick.size();
          std::memcpy(word, pick.data(), n);
          if (w == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
        }
        if (w + 1 == count) {
          static constexpr char ends[] = {'.', '.', '.', '?', '!'};
          word[n++] = r_.pick(ends);
        } else if (r_.chance(8)) {
          word[n++] = ',';
        }
        if (!line_empty && column + 1 + static_cast<int>(n) > wrap_column) {
          eol();
          put(prefix);
          column = static_cast<int>(prefix.size());
          line_empty = true;
        }
        if (!line_empty) {
          put(' ');
          ++column;
        }
        put(string_view(word, n));
        column += static_cast<int>(n);
        line_empty = false;
      }
    }
    eol();
  }

  void text_body(const sent_message* parent, std::size_t sender, std::size_t to) {
    const person& greeted = people_[to];
    put(r_.chance(50) ? "Hi " : "Dear ");
    put(string_view(greeted.name).substr(0, greeted.name.find(' ')));
    put(',');
    eol();
    eol();
    const int paragraphs = static_cast<int>(r_.between(1, 6));
    for (int i = 0; i < paragraphs; ++i) {
      paragraph("", static_cast<int>(r_.between(1, 6)));
      eol();
    }
    if (r_.chance(8)) forwarded_block();
    put(r_.chance(50) ? "Best regards," : "Thanks,");
    eol();
    put(people_[sender].name);
    eol();
    if (r_.chance(35)) {
      put("-- ");
      eol();
      const person& p = people_[pick_person()];
      put(p.name);
      put(" | ");
      put(r_.pick(surnames));
      put(" & Partners");
      eol();
      put("mailto:");
      put(p.address);
      put(" | ");
      put_url();
      eol();
    }
    if (parent != nullptr) {
      eol();
      put("On ");
      const std::int64_t sent = clock_ - r_.between(600, 200000);
      put_date(sent, r_.pick(time_zones));
      put(", ");
      const person& p = people_[parent->sender];
      put(p.name);
      put(" <");
      put(p.address);
      put("> wrote:");
      eol();
      const int quoted = static_cast<int>(r_.between(1, 4));
      for (int i = 0; i < quoted; ++i) {
        paragraph("> ", static_cast<int>(r_.between(1, 4)));
        put('>');
        eol();
      }
      if (r_.chance(40)) paragraph(">> ", static_cast<int>(r_.between(1, 3)));
    }
  }

  void forwarded_block() {
    put("---------- Forwarded message ---------");
    eol();
    put("From: ");
    put_person(pick_person());
    eol();
    put("Date: ");
    const std::int64_t sent = clock_ - r_.between(3600, 900000);
    put_date(sent, r_.pick(time_zones));
    eol();
    put("Subject: ");
    put(r_.pick(subjects));
    eol();
    put("To: ");
    put_person(pick_person());
    eol();
    eol();
    paragraph("", static_cast<int>(r_.between(1, 4)));
    eol();
  }

  void html_body(std::size_t sender) {
    put(R"(<html><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8">)");
    eol();
    put("</head><body>");
    eol();
    const int paragraphs = static_cast<int>(r_.between(1, 4));
    for (int i = 0; i < paragraphs; ++i) {
      put("<p>");
      paragraph("", static_cast<int>(r_.between(1, 4)));
      put("</p>");
      eol();
    }
    put("<p>See <a href=\"");
    put_url();
    put("\">the page</a> or write to <a href=\"mailto:");
    put(people_[sender].address);
    put("\">");
    put(people_[sender].name);
    put("</a>.</p>");
    eol();
    put("</body></html>");
    eol();
  }

  // <a href="mailto:ADDRESS">TEXT</a>, the text being the address itself or
  // the name. The scanner's token runs from the address to the next blank,
  // so it always holds the address and is accepted.
  void mailto_link(const person& p, bool show_name) {
    put("<a href=\"mailto:");
    put(p.address);
    put("\">");
    put(show_name ? string_view(p.name) : string_view(p.address));
    put("</a>");
  }

  // NAME &lt;<a href="mailto:ADDRESS">ADDRESS</a>&gt;
  void html_person(const person& p) {
    put(p.name);
    put(" &lt;");
    mailto_link(p, false);
    put("&gt;");
  }

  void html_paragraphs(int count, int sentences_max) {
    for (int i = 0; i < count; ++i) {
      put("<div>");
      paragraph("", static_cast<int>(r_.between(1, static_cast<std::uint32_t>(sentences_max))));
      put("</div>");
      eol();
    }
  }

  // An HTML part as today's clients write it: the text in <div>s, often a
  // signature with a mailto: link, and under a reply the quoted history,
  // each earlier message under an attribution whose addresses are mailto:
  // links. These links are where a third of the keywords of real mail are.
  void html_body_real(const sent_message* parent, std::size_t sender, std::size_t to) {
    const bool outlook = r_.chance(25);
    put(R"(<html><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8">)");
    eol();
    if (outlook) {
      for (const char c : word_style) {
        if (c == '\n') {
          eol();
        } else {
          put(c);
        }
      }
    }
    put("</head><body>");
    eol();
    put(outlook ? R"(<div class="WordSection1">)" : R"(<div dir="ltr">)");
    eol();
    html_paragraphs(static_cast<int>(r_.between(1, 5)), 4);
    if (r_.chance(30)) {
      put("<div>See <a href=\"");
      put_url();
      put("\">the page</a> or write to ");
      mailto_link(people_[pick_person()], r_.chance(50));
      put(".</div>");
      eol();
    }
    if (r_.chance(80)) {
      const person& p = people_[sender];
      put("<div>-- <br>");
      put(p.name);
      put("<br>");
      put(r_.pick(surnames));
      put(" &amp; Associates<br>");
      mailto_link(p, false);
      put(" | <a href=\"");
      put_url();
      put("\">web</a></div>");
      eol();
    }
    put("</div>");
    eol();
    if (parent != nullptr) quoted_history(*parent, sender, to, outlook);
    if (!list_.empty()) {
      // The footer a list manager appends, with the leave address as a link.
      put(R"(<div style="font-size:small;color:#666">You received this message because you )");
      put("are subscribed to the ");
      put(list_);
      put(" list. To leave it, write to <a href=\"mailto:");
      put(list_);
      put("-leave@lists.example.org?subject=unsubscribe\">");
      put(list_);
      put("-leave@lists.example.org</a>.</div>");
      eol();
    }
    put("</body></html>");
    eol();
  }

  // One to four earlier messages of the thread, newest first, in the
  // layout of Gmail (nested blockquotes under "On DATE, NAME <ADDRESS>
  // wrote:") or of Outlook (a From/Sent/To/Cc block, its "<b>To:</b>" the
  // one rejected candidate of the history).
  void quoted_history(const sent_message& parent, std::size_t sender, std::size_t to,
                      bool outlook) {
    int levels = 1;
    while (levels < 4 && r_.chance(55)) ++levels;
    std::size_t author = parent.sender;
    std::size_t reader = to == parent.sender ? sender : to;
    std::int64_t sent = clock_;
    for (int level = 0; level < levels; ++level) {
      sent -= r_.between(600, 200000);
      if (outlook) {
        put(R"(<hr style="display:inline-block;width:98%" tabindex="-1">)");
        eol();
        put(R"(<div id="divRplyFwdMsg" dir="ltr"><font face="Calibri, sans-serif" )");
        put(R"(style="font-size:11pt" color="#000000"><b>From:</b> )");
        html_person(people_[author]);
        put("<br>");
        eol();
        put("<b>Sent:</b> ");
        put_date(sent, r_.pick(time_zones));
        put("<br>");
        eol();
        put("<b>To:</b> ");
        html_person(people_[reader]);
        const int more = r_.chance(30) ? static_cast<int>(r_.between(1, 3)) : 0;
        for (int i = 0; i < more; ++i) {
          put("; ");
          html_person(people_[pick_person()]);
        }
        put("<br>");
        eol();
        if (r_.chance(35)) {
          put("<b>Cc:</b> ");
          const int cc = static_cast<int>(r_.between(1, 3));
          for (int i = 0; i < cc; ++i) {
            if (i > 0) put("; ");
            html_person(people_[pick_person()]);
          }
          put("<br>");
          eol();
        }
        put("<b>Subject:</b> ");
        put(parent.subject);
        put("</font>");
        eol();
        put("<div>&nbsp;</div>");
        eol();
        put("</div>");
        eol();
        html_paragraphs(static_cast<int>(r_.between(1, 3)), 3);
      } else {
        put(R"(<div class="gmail_quote"><div dir="ltr" class="gmail_attr">On )");
        put_date(sent, r_.pick(time_zones));
        put(", ");
        html_person(people_[author]);
        put(" wrote:<br></div>");
        eol();
        put(R"(<blockquote class="gmail_quote" style="margin:0px 0px 0px 0.8ex;)");
        put(R"(border-left:1px solid rgb(204,204,204);padding-left:1ex">)");
        eol();
        html_paragraphs(static_cast<int>(r_.between(1, 3)), 3);
      }
      std::swap(author, reader);
      if (r_.chance(30)) author = pick_person();
    }
    if (!outlook) {
      for (int level = 0; level < levels; ++level) {
        put("</blockquote></div>");
        eol();
      }
    }
  }

  void attachment(string_view boundary) {
    const auto& type = r_.pick(attachment_types);
    part_start(boundary);
    put("Content-Type: ");
    put(type[0]);
    put("; name=\"");
    put(r_.pick(words));
    put('-');
    put_number(r_.between(1, 999));
    put('.');
    put(type[1]);
    put('"');
    eol();
    put("Content-Disposition: attachment;");
    eol();
    put("\tfilename=\"");
    put(r_.pick(words));
    put('.');
    put(type[1]);
    put('"');
    eol();
    put("Content-Transfer-Encoding: base64");
    eol();
    eol();
    // Mostly small files, now and then a large one. With the other odds above
    // this puts 58% of a sparse mailbox's bytes in base64 lines, with 1.7% line
    // feeds and 0.6% colons; 31% of a real one's, with 1.9% line feeds and 1.0%
    // colons (counted on 64 MiB mailboxes, seed 1, December 2026).
    // The real mix keeps to the small files of everyday mail (a scan, a
    // slide or two), so that its bytes are mostly text, headers and HTML.
    const std::uint32_t bytes =
        real_ ? (r_.chance(90) ? r_.between(1000, 12000) : r_.between(12000, 80000))
              : (r_.chance(90) ? r_.between(1500, 16000) : r_.between(16000, 200000));
    std::uint32_t chars = (bytes + 2) / 3 * 4;
    const int padding = static_cast<int>((3 - bytes % 3) % 3);
    while (chars > 0) {
      const int n = static_cast<int>(std::min<std::uint32_t>(chars, base64_column));
      chars -= static_cast<std::uint32_t>(n);
      if (chars == 0) {
        base64_run(n - padding);
        for (int i = 0; i < padding; ++i) put('=');
      } else {
        base64_run(n);
      }
      eol();
    }
  }

  std::string& out_;
  bool crlf_;
  bool real_;
  string_view list_;  // the mailing list of the message being written, if any
  rng r_{};
  std::vector<person> people_;
  std::vector<sent_message> thread_;
  std::int64_t clock_ = 0;
};

bool append_to_string(void* ctx, const char* p, std::size_t n) {
  static_cast<std::string*>(ctx)->append(p, n);
  return true;
}

}  // namespace

bool parse_size(const char* text, std::uint64_t& size) {
  std::uint64_t v = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  int shift = 0;
  switch (*p) {
    case 'k':
    case 'K':
      shift = 10;
      break;
    case 'm':
    case 'M':
      shift = 20;
      break;
    case 'g':
    case 'G':
      shift = 30;
      break;
    case 't':
    case 'T':
      shift = 40;
      break;
    case 0:
      break;
    default:
      return false;
  }
  if (shift != 0) {
    ++p;
    if (*p == 'i' && p[1] == 'B') p += 2;  // "1GiB" reads as "1G"
    if (*p != 0) return false;
    if (v > (UINT64_MAX >> shift)) return false;
    v <<= shift;
  }
  size = v;
  return true;
}

bool parse_mix(const char* text, mix& m) {
  if (std::strcmp(text, "real") == 0) {
    m = mix::real;
  } else if (std::strcmp(text, "sparse") == 0) {
    m = mix::sparse;
  } else {
    return false;
  }
  return true;
}

bool generate(const options& o, write_fn write, void* ctx) {
  std::string buf;
  buf.reserve(chunk_size + (1 << 20));
  writer w(o, buf);
  std::uint64_t left = o.size;
  while (left > 0) {
    w.message();
    if (buf.size() < chunk_size && buf.size() < left) continue;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    if (n == left) {
      // The cut falls anywhere in a message; end the file on a line end.
      if (o.crlf && n >= 2) buf[n - 2] = '\r';
      buf[n - 1] = '\n';
    }
    if (!write(ctx, buf.data(), n)) return false;
    left -= n;
    buf.clear();
  }
  return true;
}

std::string generate_string(const options& o) {
  std::string out;
  out.reserve(static_cast<std::size_t>(o.size));
  generate(o, append_to_string, &out);
  return out;
}

}  // namespace mailgen
