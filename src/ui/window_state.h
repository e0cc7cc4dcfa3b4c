// The agent window's state, apart from any window system: the rules that turn the operations
// other tasks call (status, notices, badge, unattended block, ticket code) into what the window
// shows, and the record that holds it.
//
// WindowRecord is the one copy of that state. Any task may call its operations; the window
// thread takes a snapshot (WindowView) and makes the controls match it. Operations that arrive
// before the window exists are therefore never lost: the window shows the record as it finds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrava {

using SteadyTime = std::chrono::steady_clock::time_point;

// --- texts the window shows --------------------------------------------------------------------

inline constexpr std::string_view kStatusOnline = "Online";
inline constexpr std::string_view kStatusOffline = "Aguardando conexão com o servidor...";
inline constexpr std::string_view kStatusConnecting = "Conectando ao servidor...";
inline constexpr std::string_view kNoticeWaiting = "Aguardando um técnico autorizado.";
inline constexpr std::string_view kNoticeOffline = "Ainda não copie os dados — sem conexão.";
inline constexpr std::string_view kNoticeBadge =
    "Um técnico está solicitando acesso. Confira o crachá na tela.";
inline constexpr std::string_view kNoticeBadgeExpired =
    "Crachá expirado. O técnico precisa conectar de novo.";
inline constexpr std::string_view kBadgeIdleDefault = "Salvaguarda 2FA ativa";
inline constexpr std::string_view kBadgeClearedDefault = "Sessão autorizada e criptografada.";
inline constexpr std::string_view kPrivilegeAdmin = "Privilégios: administrador";
inline constexpr std::string_view kPrivilegeUser = "Privilégios: usuário padrão";
inline constexpr std::string_view kUnattendedOnState = "ATIVO — acesso sem ninguém na tela";
inline constexpr std::string_view kUnattendedOffState = "Desativado";
inline constexpr std::string_view kUnattendedOffDetail = "Nenhum acesso não assistido registrado";
inline constexpr std::string_view kUnattendedEnableCaption = "Ativar acesso não assistido";
inline constexpr std::string_view kUnattendedDisableCaption = "Desativar acesso não assistido";
inline constexpr std::string_view kNoTicketCode = "—";
inline constexpr std::string_view kTicketNotFound =
    "Código do atendimento não encontrado. Copie no portal e tente de novo.";

inline constexpr std::chrono::seconds kBadgeDefaultLifetime{30};
// Idle badge messages longer than this many UTF-8 bytes are drawn alone, wrapped.
inline constexpr std::size_t kIdleMessageOneLineBytes = 52;

// --- the rules -----------------------------------------------------------------------------------

// A status text as the pill shows it: trimmed, one leading "●" dropped, trimmed again.
std::string trimStatusText(std::string_view text);

// The leftmost "[A-Z]{2,4}-[0-9]{3,5}" in the trimmed, upper-cased text; empty when none.
std::string normalizeTicketCode(std::string_view text);

// The message an idle badge panel shows after Clear2FABadge: the given text (or the default when
// it is empty), trimmed as a status text.
std::string badgeClearedMessage(std::string_view given);

// A failure message: its lower-case form contains "falha". Such notices flash the window and the
// idle panel shows the red "!" mark.
bool isFailureMessage(std::string_view message);

// Whether the idle message is drawn alone and wrapped (more than 52 bytes) rather than on one
// line above the two help lines.
bool idleMessageWraps(std::string_view message);

// Whole seconds shown by the countdown: the remaining time plus 0.99 s, truncated; never below 0.
int badgeSecondsLeft(SteadyTime expiresAt, SteadyTime now);

// The badge colour word as the panel shows it: trimmed and upper-cased.
std::string badgeColourName(std::string_view colour);

// The window colour (COLORREF, red in the low byte) of a badge colour word; unknown words give
// the sky blue of Azul.
std::uint32_t corDoCracha(std::string_view color);

// The badge panel's window text: "%02d %s", with " EXPIRADO" once run out.
std::string badgePanelText(int code, std::string_view colourName, bool expired);

// The unattended detail line while on.
std::string unattendedDetailText(std::string_view fixedPassword, std::string_view lastAccess);

// What the support-data button copies.
std::string supportText(std::string_view id, std::string_view password,
                        std::string_view ticketCode);

// --- the record ----------------------------------------------------------------------------------

// Everything the window shows that other tasks may change. Copyable snapshot.
struct WindowView {
  std::string status{kStatusOffline};
  std::string notice{kNoticeOffline};
  bool noticeAttention = true;
  bool copyEnabled = false;  // copy ID, copy password, copy support data

  bool elevated = false;
  std::string privilege{kPrivilegeUser};

  bool unattendedOn = false;
  std::string unattendedState{kUnattendedOffState};
  std::string unattendedDetail{kUnattendedOffDetail};
  std::string unattendedCaption{kUnattendedEnableCaption};

  bool badgeActive = false;
  bool badgeExpired = false;
  int badgeCode = 0;
  std::string badgeColorName;
  SteadyTime badgeExpiresAt{};
  std::string badgeIdleText{kBadgeIdleDefault};
  std::string badgePanelText;  // the panel's window text

  std::string ticketLabel{kNoTicketCode};

  // Counters of one-off requests: each Show2FABadge (restarts the countdown timer) and each
  // notice with attention (flashes the window).
  std::uint64_t badgeSeq = 0;
  std::uint64_t flashSeq = 0;

  // The countdown timer runs exactly while a badge is shown and not yet run out.
  bool badgeTimerWanted() const { return badgeActive && !badgeExpired; }
};

class WindowRecord {
 public:
  WindowView snapshot() const;

  void setStatus(std::string_view text);
  void setConnectionState(bool online);
  void showNotice(std::string_view text, bool attention);
  void setAdminState(bool elevated);
  void setUnattendedState(bool enabled, std::string_view fixedPassword,
                          std::string_view lastAccess);
  // A zero expiry means 30 s from `now`.
  void showBadge(int code, std::string_view colour, SteadyTime expiresAt, SteadyTime now);
  void clearBadge(std::string_view message, bool online);
  // The countdown tick: true when the badge has just run out (and is now shown as expired).
  bool tickBadge(SteadyTime now, bool online);
  void setTicketLabel(std::string_view code);

 private:
  void setStatusLocked(std::string_view text);
  void showNoticeLocked(std::string_view text, bool attention);

  mutable std::mutex mu_;
  WindowView v_;
};

}  // namespace kestrava
