/*
 * Converts between int64 nanoseconds since the Unix epoch and RFC 3339 UTC text, using proleptic
 * Gregorian day arithmetic. format_rfc3339 writes a four-digit year, whole seconds, the shortest
 * of 3, 6 or 9 fraction digits when the fraction is nonzero, and 'Z'. parse_rfc3339 accepts any
 * offset and returns none for malformed text, impossible dates, or instants outside the int64
 * nanosecond range.
 */
#include "zerlo/schema/rfc3339.hpp"

namespace zerlo::schema {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March so that the leap day falls at the end, and uses 400-year eras of
  // 146,097 days so the divisions also work for negative years. Tracing 1970-01-01 gives era 4 and
  // day-of-era 135,080, which total 719,468; subtracting that makes it day 0. Likewise, 2000-03-01
  // comes out as 11,017.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};

// Inverse of days_from_civil.
Civil civil_from_days(int64_t z) {
  z += 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return Civil{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Appends `v` (0 <= v) as exactly `width` decimal digits, zero-padded on the left.
void put_digits(std::string& out, int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// A cursor over the text being parsed; every read checks the remaining length.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  bool peek_digit() const { return pos_ < text_.size() && is_digit(text_[pos_]); }

  // Reads exactly `n` decimal digits.
  bool digits(int n, int64_t& out) {
    // Checked before reading so a short tail fails without indexing past the end; on any failure
    // the position is left unchanged.
    if (text_.size() - pos_ < static_cast<size_t>(n)) return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = text_[pos_ + static_cast<size_t>(i)];
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(n);
    out = v;
    return true;
  }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) == s) {
      pos_ += s.size();
      return true;
    }
    return false;
  }

  char next_digit() { return text_[pos_++]; }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339(int64_t ns) {
  // Floor division: results truncated toward zero are corrected so that the fraction and the
  // second of the day are never negative. For ns = -1, secs becomes -1 and frac 999,999,999, then
  // days becomes -1 and sod 86,399, giving 1969-12-31T23:59:59.999999999Z.
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    secs -= 1;
    frac += kNanosPerSecond;
  }
  int64_t days = secs / kSecondsPerDay;
  int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    days -= 1;
    sod += kSecondsPerDay;
  }
  const Civil c = civil_from_days(days);

  std::string out;
  out.reserve(30);
  put_digits(out, c.year, 4);
  out.push_back('-');
  put_digits(out, c.month, 2);
  out.push_back('-');
  put_digits(out, c.day, 2);
  out.push_back('T');
  put_digits(out, sod / 3600, 2);
  out.push_back(':');
  put_digits(out, sod / 60 % 60, 2);
  out.push_back(':');
  put_digits(out, sod % 60, 2);
  // A whole second gets no fraction. 1,500,000 ns is not whole milliseconds but is whole
  // microseconds, so it prints as .001500.
  if (frac != 0) {
    out.push_back('.');
    if (frac % 1'000'000 == 0) {
      put_digits(out, frac / 1'000'000, 3);
    } else if (frac % 1'000 == 0) {
      put_digits(out, frac / 1'000, 6);
    } else {
      put_digits(out, frac, 9);
    }
  }
  out.push_back('Z');
  return out;
}

std::optional<int64_t> parse_rfc3339(std::string_view text) {
  Cursor cur(text);
  int64_t year, month, day, hour, minute, second;
  if (!cur.digits(4, year) || !cur.literal('-') || !cur.digits(2, month) || !cur.literal('-') ||
      !cur.digits(2, day)) {
    return std::nullopt;
  }
  // February 29 passes only in leap years: 1900-02-29 is rejected and 2000-02-29 accepted.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  if (!cur.literal('T') && !cur.literal('t') && !cur.literal(' ')) return std::nullopt;
  if (!cur.digits(2, hour) || !cur.literal(':') || !cur.digits(2, minute) || !cur.literal(':') ||
      !cur.digits(2, second)) {
    return std::nullopt;
  }
  // A second of 60 is allowed and simply adds 60, so 23:59:60Z reads as the next day's 00:00:00.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  int64_t frac = 0;
  if (cur.literal('.')) {
    if (!cur.peek_digit()) return std::nullopt;
    int taken = 0;
    // Digits past the ninth are consumed but dropped, not rounded; ".5" keeps one digit, which the
    // loop below scales to 500,000,000.
    while (cur.peek_digit()) {
      const char c = cur.next_digit();
      if (taken < 9) {
        frac = frac * 10 + (c - '0');
        ++taken;
      }
    }
    for (; taken < 9; ++taken) frac *= 10;
  }

  int64_t offset = 0;
  if (!cur.literal('Z') && !cur.literal('z')) {
    int64_t sign;
    if (cur.literal('+')) {
      sign = 1;
    } else if (cur.literal('-') || cur.literal("\u2212")) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int64_t off_h, off_m;
    if (!cur.digits(2, off_h) || !cur.literal(':') || !cur.digits(2, off_m)) return std::nullopt;
    if (off_h > 23 || off_m > 59) return std::nullopt;
    offset = sign * (off_h * 3600 + off_m * 60);
  }
  if (!cur.done()) return std::nullopt;

  // Years 0..9999 keep every intermediate far inside int64_t; only the nanosecond scaling
  // can overflow. Before the epoch a positive fraction is folded into the seconds first
  // (s + f/1e9 as (s + 1) - (1e9 - f)/1e9) so that the earliest instants, whose whole
  // seconds alone scale below the range, are still reached.
  int64_t secs = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                 second - offset;
  // For the earliest instant, -9,223,372,037 seconds plus 145,224,192 ns, scaling the seconds
  // alone overflows. Folded to -9,223,372,036 seconds and -854,775,808 ns, it reaches exactly
  // INT64_MIN.
  if (secs < 0 && frac > 0) {
    secs += 1;
    frac -= kNanosPerSecond;
  }
  int64_t ns;
  // Overflow returns none, so instants outside roughly 1677 to 2262 are rejected instead of
  // wrapping.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns)) return std::nullopt;
  if (__builtin_add_overflow(ns, frac, &ns)) return std::nullopt;
  return ns;
}

}  // namespace zerlo::schema
