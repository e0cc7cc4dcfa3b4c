#include "ui/window_state.h"

#include <fmt/format.h>

#include "base/control_chars.h"
#include "base/utf.h"

namespace kestrava {

namespace {

constexpr std::string_view kDot = "\u25CF";  // ●

// Upper case as the ticket pattern needs it: ASCII letters, plus the two non-ASCII lower-case
// letters whose capitals are ASCII (dotless ı → I, long ſ → S), so that a code typed with them
// is still found.
std::string upperForTicket(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB1) {
      out += 'I';
      ++i;
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      out += 'S';
      ++i;
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t runLength(std::string_view s, std::size_t from, bool (*pred)(char), std::size_t cap) {
  std::size_t n = 0;
  while (from + n < s.size() && n < cap && pred(s[from + n])) ++n;
  return n;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string trimStatusText(std::string_view text) {
  std::string t = TrimSpace(text);
  if (std::string_view(t).starts_with(kDot)) t = TrimSpace(std::string_view(t).substr(kDot.size()));
  return t;
}

std::string normalizeTicketCode(std::string_view text) {
  const std::string s = upperForTicket(TrimSpace(text));
  // Letters and the hyphen are disjoint, so at each start the letter run itself must be 2..4
  // long and end at the hyphen; the digits then take as many as they can, up to five.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t letters = runLength(s, i, isCapital, 5);
    if (letters < 2 || letters > 4) continue;
    const std::size_t hyphen = i + letters;
    if (hyphen >= s.size() || s[hyphen] != '-') continue;
    const std::size_t digits = runLength(s, hyphen + 1, isDigit, 5);
    if (digits < 3) continue;
    return s.substr(i, letters + 1 + digits);
  }
  return {};
}

std::string badgeClearedMessage(std::string_view given) {
  return trimStatusText(given.empty() ? kBadgeClearedDefault : given);
}

bool isFailureMessage(std::string_view message) {
  return lowerAscii(message).find("falha") != std::string::npos;
}

bool idleMessageWraps(std::string_view message) {
  return message.size() > kIdleMessageOneLineBytes;
}

int badgeSecondsLeft(SteadyTime expiresAt, SteadyTime now) {
  using namespace std::chrono;
  const auto remaining = duration_cast<nanoseconds>(expiresAt - now);
  // Integer division truncates toward zero, as the formula asks.
  const long long seconds = (remaining + milliseconds(990)).count() / 1'000'000'000LL;
  return seconds < 0 ? 0 : static_cast<int>(seconds);
}

std::string badgeColourName(std::string_view colour) { return ToUpperAscii(TrimSpace(colour)); }

std::string badgePanelText(int code, std::string_view colourName, bool expired) {
  return fmt::format("{:02d} {}{}", code, colourName, expired ? " EXPIRADO" : "");
}

std::string unattendedDetailText(std::string_view fixedPassword, std::string_view lastAccess) {
  std::string out = fmt::format("Senha fixa: {}", fixedPassword);
  if (!lastAccess.empty()) out += fmt::format("   \u00B7   último acesso: {}", lastAccess);
  return out;
}

std::string supportText(std::string_view id, std::string_view password,
                        std::string_view ticketCode) {
  std::string out = fmt::format("Kestrava Acesso Remoto - ID: {} | Senha: {}", id, password);
  if (!ticketCode.empty()) out += fmt::format(" | Código: {}", ticketCode);
  return out;
}

// --- WindowRecord ----------------------------------------------------------------------------

WindowView WindowRecord::snapshot() const {
  std::lock_guard lock(mu_);
  return v_;
}

// Texts reach the record from outside (a technician's name inside a status, a reason inside a
// cleared badge's message): every control character becomes a blank before the rules apply, so
// no label is broken into lines or fed an escape sequence.
void WindowRecord::setStatusLocked(std::string_view text) {
  v_.status = trimStatusText(ControlCharsToSpaces(text));
}

void WindowRecord::showNoticeLocked(std::string_view text, bool attention) {
  v_.notice = ControlCharsToSpaces(text);
  v_.noticeAttention = attention;
  if (attention) ++v_.flashSeq;
}

void WindowRecord::setStatus(std::string_view text) {
  std::lock_guard lock(mu_);
  setStatusLocked(text);
}

void WindowRecord::setConnectionState(bool online) {
  std::lock_guard lock(mu_);
  v_.copyEnabled = online;
  setStatusLocked(online ? kStatusOnline : kStatusOffline);
  // The offline warning is drawn in the attention colour but never flashes.
  v_.notice = std::string(online ? kNoticeWaiting : kNoticeOffline);
  v_.noticeAttention = !online;
}

void WindowRecord::showNotice(std::string_view text, bool attention) {
  std::lock_guard lock(mu_);
  showNoticeLocked(text, attention);
}

void WindowRecord::setAdminState(bool elevated) {
  std::lock_guard lock(mu_);
  v_.elevated = elevated;
  v_.privilege = std::string(elevated ? kPrivilegeAdmin : kPrivilegeUser);
}

void WindowRecord::setUnattendedState(bool enabled, std::string_view fixedPassword,
                                      std::string_view lastAccess) {
  std::lock_guard lock(mu_);
  v_.unattendedOn = enabled;
  if (enabled) {
    v_.unattendedState = std::string(kUnattendedOnState);
    v_.unattendedDetail =
        unattendedDetailText(ControlCharsToSpaces(fixedPassword), ControlCharsToSpaces(lastAccess));
    v_.unattendedCaption = std::string(kUnattendedDisableCaption);
  } else {
    v_.unattendedState = std::string(kUnattendedOffState);
    v_.unattendedDetail = std::string(kUnattendedOffDetail);
    v_.unattendedCaption = std::string(kUnattendedEnableCaption);
  }
}

void WindowRecord::showBadge(int code, std::string_view colour, SteadyTime expiresAt,
                             SteadyTime now) {
  std::lock_guard lock(mu_);
  v_.badgeActive = true;
  v_.badgeExpired = false;
  v_.badgeCode = code;
  v_.badgeColorName = badgeColourName(ControlCharsToSpaces(colour));
  v_.badgeExpiresAt = expiresAt == SteadyTime{} ? now + kBadgeDefaultLifetime : expiresAt;
  v_.badgePanelText = badgePanelText(code, v_.badgeColorName, false);
  ++v_.badgeSeq;
  showNoticeLocked(kNoticeBadge, true);
}

void WindowRecord::clearBadge(std::string_view message, bool online) {
  std::lock_guard lock(mu_);
  v_.badgeActive = false;
  v_.badgeExpired = false;
  const std::string m = badgeClearedMessage(ControlCharsToSpaces(message));
  v_.badgeIdleText = m;
  v_.badgePanelText.clear();
  showNoticeLocked(m, isFailureMessage(m));
  if (online) setStatusLocked(kStatusOnline);
}

bool WindowRecord::tickBadge(SteadyTime now, bool online) {
  std::lock_guard lock(mu_);
  const bool runOut = v_.badgeActive && !v_.badgeExpired && v_.badgeExpiresAt != SteadyTime{} &&
                      now >= v_.badgeExpiresAt;
  if (!runOut) return false;
  v_.badgeExpired = true;
  v_.badgePanelText = badgePanelText(v_.badgeCode, v_.badgeColorName, true);
  showNoticeLocked(kNoticeBadgeExpired, false);
  if (online) setStatusLocked(kStatusOnline);
  return true;
}

void WindowRecord::setTicketLabel(std::string_view code) {
  std::lock_guard lock(mu_);
  v_.ticketLabel = code.empty() ? std::string(kNoTicketCode) : ControlCharsToSpaces(code);
}

std::uint32_t corDoCracha(std::string_view color) {
  std::string word = TrimSpace(color);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "verde") return 0x81B910;    // #10B981
  if (word == "laranja") return 0x1673F9;  // #F97316
  if (word == "roxo") return 0xF755A8;     // #A855F7
  return 0xF8BD38;                         // #38BDF8, azul and every other word
}

}  // namespace kestrava
