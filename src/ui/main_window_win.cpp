/*
 * Implements the customer's window on Win32. MainWindow::Impl holds a WindowRecord that any task
 * may write, plus the control handles and a copy of what the controls show, which only the window
 * thread touches. Each public operation writes the record and calls requestSync, which keeps at
 * most one kSyncMessage pending; windowProc answers it with sync, which snapshots the record and
 * updates only the controls whose values changed. StartUIWindow registers the classes, creates the
 * window and stores the Impl pointer in its user data so both window procedures can find it. It
 * then builds fonts and controls, syncs once and runs the message loop; panels are a private class
 * painted from the last synced view.
 */
#include "ui/main_window.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/control_chars.h"
#include "base/utf.h"
#include "base/win_handle.h"
#include "ui/icon_image.h"
#include "ui/paint_win.h"
#include "ui/window_state.h"

namespace kestrava {

using namespace ui;

namespace {

constexpr wchar_t kMainClass[] = L"KestravaAgentUI_V4";
constexpr wchar_t kPanelClass[] = L"KestravaPanel";
constexpr int kWidth = 500;
constexpr int kHeight = 700;

// Asks the window thread to bring the controls in line with the record.
constexpr UINT kSyncMessage = WM_APP + 1;

// Each copy button has its own timer, so their captions restore independently; the badge countdown
// has a separate id that sync starts and stops.
enum TimerId : UINT_PTR {
  kTimerCopyId = 2001,
  kTimerCopyPassword = 2002,
  kTimerCopySupport = 2003,
  kTimerCopyFixedPassword = 2004,
  kTimerBadge = 2010,
};

constexpr DWORD kLabelStyle = WS_CHILD | WS_VISIBLE;                       // 0x50000000
constexpr DWORD kCentredLabelStyle = WS_CHILD | WS_VISIBLE | SS_CENTER;    // 0x50000001
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;  // 0x5001000B
// Clipping its siblings keeps a panel's paint off the buttons and labels that lie on it (the
// z-order alone does not: an unclipped sibling paints over whatever overlaps it).
constexpr DWORD kPanelStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
constexpr DWORD kMainStyle = 0x02CA0000;  // caption, system menu, minimise box, clip children

// Null handles are skipped, so sync can address controls whose creation failed.
void setText(HWND h, std::string_view text) {
  if (h == nullptr) return;
  SetWindowTextW(h, utf16(text).c_str());
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK panelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace

// The record, hwndMain and syncPosted are shared with other tasks; the handles, fonts and shown
// copy belong to the window thread.
struct MainWindow::Impl {
  Impl(MainWindow& owner, WindowPeers p) : self(owner), peers(std::move(p)) {}

  MainWindow& self;
  const WindowPeers peers;
  WindowRecord record;
  // Null before the window is created and again from WM_DESTROY on; requestSync posts nothing
  // while it is null.
  std::atomic<HWND> hwndMain{nullptr};
  // True while a kSyncMessage is queued, so a burst of operations posts a single message.
  std::atomic<bool> syncPosted{false};

  // --- the window thread's own state -------------------------------------------------------
  HWND statusPanel{}, noticeLabel{}, cardPanel{}, badgePanel{}, separatorPanel{};
  HWND unattendedStateLabel{}, unattendedDetailLabel{}, privilegeLabel{}, ticketCodeLabel{};
  HWND endButton{}, copyIdButton{}, copyPasswordButton{}, copySupportButton{}, elevateButton{};
  HWND unattendedButton{}, copyFixedPasswordButton{}, pasteTicketButton{};
  HINSTANCE module{};
  // The ID and password that the card shows and the copy buttons copy; set only by StartUIWindow.
  std::string shownID, shownPassword;
  std::function<void()> exitCallback;
  win::Brush backgroundBrush;
  std::array<win::Font, 12> ownedFonts;
  Fonts fonts;
  win::Icon bigIcon, smallIcon;
  // What the controls show now, to change only what the record changed.
  WindowView shown;
  // The online state the status pill was last drawn with; it comes from the registers, not from
  // the record.
  bool shownOnline = false;
  // False until the first sync, which then writes every control whatever the comparisons say.
  bool shownOnce = false;
  // Whether kTimerBadge is set, so sync kills it only while it is running.
  bool badgeTimerRunning = false;

  bool online() const { return peers.registers.isOnline(); }

  void requestSync() {
    HWND h = hwndMain.load();
    if (h == nullptr) return;  // the window shows the record when it is created
    if (!syncPosted.exchange(true)) {
      // If the post fails the flag is cleared, so the next operation tries again instead of
      // waiting for a message that never arrives.
      if (!PostMessageW(h, kSyncMessage, 0, 0)) syncPosted = false;
    }
  }

  void invalidate(HWND h) {
    if (h != nullptr) InvalidateRect(h, nullptr, TRUE);
  }

  // Window thread: makes the controls match the record.
  void sync() {
    // Cleared before the snapshot, so a record change made while sync runs posts a new message
    // instead of being missed.
    syncPosted = false;
    const WindowView v = record.snapshot();
    const bool isOnline = online();
    const bool all = !shownOnce;
    HWND main = hwndMain.load();

    if (all || v.status != shown.status) {
      setText(statusPanel, v.status);
      invalidate(statusPanel);
    } else if (isOnline != shownOnline) {
      invalidate(statusPanel);
    }
    if (all || v.notice != shown.notice) setText(noticeLabel, v.notice);
    // The notice colour comes from staticColour at paint time, after shown is updated below, so a
    // change of attention needs only a repaint.
    if (all || v.noticeAttention != shown.noticeAttention) invalidate(noticeLabel);
    if (all || v.copyEnabled != shown.copyEnabled) {
      for (HWND b : {copyIdButton, copyPasswordButton, copySupportButton}) {
        // Only the three session copy buttons follow copyEnabled; the fixed-password button
        // follows the unattended state instead.
        if (b != nullptr) EnableWindow(b, v.copyEnabled);
      }
    }
    if (all || v.privilege != shown.privilege || v.elevated != shown.elevated) {
      setText(privilegeLabel, v.privilege);
      // The elevate button is hidden once the agent is elevated.
      if (elevateButton != nullptr) ShowWindow(elevateButton, v.elevated ? SW_HIDE : SW_SHOW);
    }
    if (all || v.unattendedOn != shown.unattendedOn || v.unattendedState != shown.unattendedState ||
        v.unattendedDetail != shown.unattendedDetail ||
        v.unattendedCaption != shown.unattendedCaption) {
      setText(unattendedStateLabel, v.unattendedState);
      setText(unattendedDetailLabel, v.unattendedDetail);
      setText(unattendedButton, v.unattendedCaption);
      if (copyFixedPasswordButton != nullptr) {
        EnableWindow(copyFixedPasswordButton, v.unattendedOn);
        ShowWindow(copyFixedPasswordButton, v.unattendedOn ? SW_SHOW : SW_HIDE);
      }
      // Two buttons share the row while on; the toggle spans it alone while off.
      if (unattendedButton != nullptr) {
        // With the state on, the toggle spans 12 to 240 and the fixed-password button 244 to 472;
        // with it off, the toggle alone spans 12 to 472.
        MoveWindow(unattendedButton, 12, 436, v.unattendedOn ? 228 : 460, 34, TRUE);
        invalidate(unattendedButton);
      }
    }
    if (all || v.badgeActive != shown.badgeActive || v.badgeExpired != shown.badgeExpired ||
        v.badgeCode != shown.badgeCode || v.badgeColorName != shown.badgeColorName ||
        v.badgeExpiresAt != shown.badgeExpiresAt || v.badgeIdleText != shown.badgeIdleText ||
        v.badgePanelText != shown.badgePanelText || v.badgeSeq != shown.badgeSeq) {
      setText(badgePanel, v.badgePanelText);
      invalidate(badgePanel);
    }
    if (main != nullptr) {
      // A new badgeSeq restarts a running timer as well, so each new badge counts from a fresh
      // one-second period.
      if (v.badgeTimerWanted() && (!badgeTimerRunning || v.badgeSeq != shown.badgeSeq)) {
        SetTimer(main, kTimerBadge, 1000, nullptr);  // restarts a running one
        badgeTimerRunning = true;
      } else if (!v.badgeTimerWanted() && badgeTimerRunning) {
        KillTimer(main, kTimerBadge);
        badgeTimerRunning = false;
      }
      if (v.flashSeq != shown.flashSeq) {
        // Flashes the caption and the taskbar button 5 times at the default rate.
        FLASHWINFO flash{sizeof(FLASHWINFO), main, FLASHW_ALL, 5, 0};
        FlashWindowEx(&flash);
      }
    }
    if (all || v.ticketLabel != shown.ticketLabel) setText(ticketCodeLabel, v.ticketLabel);

    // Stored last, so every comparison above was made against the previous view.
    shown = v;
    shownOnline = isOnline;
    shownOnce = true;
  }

  // --- window creation ---------------------------------------------------------------------

  HWND createChild(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w,
                   int h, int id, HFONT font) {
    // Parented to hwndMain, which must therefore be set before createControls; a child window
    // takes its id in the menu argument.
    HWND child = CreateWindowExW(0, cls, utf16(text).c_str(), style, x, y, w, h, hwndMain.load(),
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr,
                                 nullptr);
    if (child != nullptr && font != nullptr) {
      SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    return child;
  }
  HWND createLabel(std::string_view text, int x, int y, int w, int h, HFONT font) {
    return createChild(L"STATIC", text, kLabelStyle, x, y, w, h, 0, font);
  }
  HWND createLabelCentered(std::string_view text, int x, int y, int w, int h, HFONT font) {
    return createChild(L"STATIC", text, kCentredLabelStyle, x, y, w, h, 0, font);
  }
  HWND createButton(std::string_view text, int x, int y, int w, int h, int id, HFONT font) {
    return createChild(L"BUTTON", text, kButtonStyle, x, y, w, h, id, font);
  }
  HWND createPanel(std::string_view text, int x, int y, int w, int h, int id) {
    return createChild(kPanelClass, text, kPanelStyle, x, y, w, h, id, nullptr);
  }

  void createFonts() {
    struct Spec {
      HFONT Fonts::*slot;
      const wchar_t* face;
      int height;
      int weight;
    };
    static constexpr Spec specs[] = {
        {&Fonts::title, L"Segoe UI", -22, 600},     {&Fonts::body, L"Segoe UI", -12, 400},
        {&Fonts::strong, L"Segoe UI", -13, 600},    {&Fonts::ticket, L"Segoe UI", -16, 600},
        {&Fonts::button, L"Segoe UI", -13, 500},    {&Fonts::small, L"Segoe UI", -11, 400},
        {&Fonts::caption, L"Segoe UI", -11, 600},   {&Fonts::id, L"Consolas", -34, 700},
        {&Fonts::password, L"Segoe UI", -24, 600},  {&Fonts::pill, L"Segoe UI", -12, 600},
        {&Fonts::badgeCode, L"Consolas", -46, 700}, {&Fonts::badgeColor, L"Segoe UI", -18, 700},
    };
    // Keeps the table and ownedFonts the same length.
    static_assert(std::size(specs) == std::tuple_size_v<decltype(ownedFonts)>);
    for (std::size_t i = 0; i < std::size(specs); ++i) {
      ownedFonts[i].reset(createCustomFont(specs[i].face, specs[i].height, specs[i].weight));
      // ownedFonts keeps each font; Fonts receives only the handle, through the member pointer,
      // and it stays valid while ownedFonts holds it.
      fonts.*(specs[i].slot) = ownedFonts[i].get();
    }
  }

  void createControls() {
    const Fonts& f = fonts;
    createLabel("Kestrava", 12, 14, 460, 28, f.title);
    createLabel("Acesso remoto seguro  \u00B7  um produto TALVEX Tecnologia", 12, 44, 460, 16,
                f.body);
    statusPanel = createPanel("Conectando ao servidor...", 12, 64, 460, 22, kStatusPanel);
    noticeLabel = createLabelCentered("Aguardando um técnico autorizado.", 12, 90, 460, 18, f.body);
    // The card panel's text is the two values it draws, for readers of window texts
    // (accessibility tools, the test helper); the drawing does not use it.
    cardPanel = createPanel(shownID + "\n" + shownPassword, 12, 112, 460, 160, kCardPanel);
    copyIdButton = createButton("Copiar", 344, 140, 104, 30, kCopyIdButton, f.button);
    copyPasswordButton = createButton("Copiar", 344, 192, 104, 30, kCopyPasswordButton, f.button);
    copySupportButton = createButton("Copiar dados para o suporte", 32, 238, 420, 32,
                                     kCopySupportButton, f.strong);
    // The offline look (copy buttons disabled, offline texts) comes from the record.
    badgePanel = createPanel("", 12, 284, 460, 88, kBadgePanel);
    createLabel("ACESSO NÃO ASSISTIDO", 12, 382, 460, 14, f.caption);
    unattendedStateLabel = createLabel("Desativado", 12, 398, 460, 16, f.button);
    unattendedDetailLabel =
        createLabel("Nenhum acesso não assistido registrado", 12, 416, 460, 14, f.small);
    unattendedButton = createButton("Ativar acesso não assistido", 12, 436, 460, 34,
                                    kUnattendedButton, f.button);
    copyFixedPasswordButton = createButton("Copiar senha fixa", 244, 436, 228, 34,
                                           kCopyFixedPasswordButton, f.button);
    if (copyFixedPasswordButton != nullptr) {
      // Hidden and disabled until sync shows it for an enabled unattended state.
      EnableWindow(copyFixedPasswordButton, FALSE);
      ShowWindow(copyFixedPasswordButton, SW_HIDE);
    }
    separatorPanel = createPanel("", 12, 480, 460, 1, kSeparatorPanel);
    privilegeLabel = createLabel("Privilégios: usuário padrão", 12, 492, 250, 20, f.button);
    elevateButton =
        createButton("Solicitar administrador", 282, 486, 190, 32, kElevateButton, f.button);
    endButton = createButton("Encerrar conexão", 12, 528, 460, 36, kEndButton, f.button);
    createLabel("CÓDIGO DO ATENDIMENTO (PORTAL)", 12, 580, 460, 14, f.caption);
    ticketCodeLabel = createLabel("—", 12, 594, 220, 30, f.ticket);
    pasteTicketButton = createButton("Colar código do portal", 242, 594, 230, 30,
                                     kPasteTicketButton, f.button);

    RECT client{};
    GetClientRect(hwndMain.load(), &client);
    // With a client height under 651 the footer sits at 624; otherwise it stays 27 pixels above
    // the bottom, so 671 gives 644.
    const int footerY = client.bottom < 651 ? 624 : client.bottom - 27;
    createLabelCentered("TALVEX Tecnologia  \u00B7  conexão criptografada", 12, footerY, 460, 16,
                        f.body);

    // Panels under everything that overlaps them.
    for (HWND panel : {cardPanel, statusPanel, badgePanel, separatorPanel}) {
      if (panel != nullptr) {
        SetWindowPos(panel, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
      }
    }
  }

  // --- messages ----------------------------------------------------------------------------

  void endSession() {
    // The callback runs before the quit message; PostQuitMessage then ends the GetMessageW loop,
    // so StartUIWindow returns.
    if (exitCallback) exitCallback();
    PostQuitMessage(0);
  }

  void copiedCaption(HWND button, std::string_view caption, UINT_PTR timer, UINT ms) {
    setText(button, caption);
    SetTimer(hwndMain.load(), timer, ms, nullptr);  // a second copy restarts the period
  }

  bool onCommand(std::uint32_t id) {
    // Returns whether the id was one of the window's buttons; any other id falls through to
    // DefWindowProcW.
    switch (id) {
      case kEndButton:
        endSession();
        return true;
      case kCopyIdButton:
        // The caption changes only when the clipboard write succeeded.
        if (self.copyToClipboard(shownID)) copiedCaption(copyIdButton, "Copiado", kTimerCopyId, 2000);
        return true;
      case kCopyPasswordButton:
        if (self.copyToClipboard(shownPassword)) {
          copiedCaption(copyPasswordButton, "Copiado", kTimerCopyPassword, 2000);
        }
        return true;
      case kCopySupportButton: {
        const std::string ticket = peers.registers.getTicketCode();
        // The support text also carries the ticket code held by the registers.
        if (self.copyToClipboard(supportText(shownID, shownPassword, ticket))) {
          copiedCaption(copySupportButton, "Dados copiados para envio", kTimerCopySupport, 2500);
        }
        return true;
      }
      case kElevateButton:
        if (peers.elevate) peers.elevate();
        return true;
      case kUnattendedButton:
        self.toggleUnattendedFromUI();
        return true;
      case kCopyFixedPasswordButton:
        if (peers.unattended != nullptr) {
          const std::string key = peers.unattended->state().key;
          // An empty key is never copied.
          if (!key.empty() && self.copyToClipboard(key)) {
            copiedCaption(copyFixedPasswordButton, "Copiado", kTimerCopyFixedPassword, 2000);
          }
        }
        return true;
      case kPasteTicketButton:
        self.applyTicketCode(self.readClipboardText());
        return true;
      default:
        return false;
    }
  }

  void onDropFiles(HDROP drop) {
    WindowPeers::DroppedFiles dropped;
    // readDrop reads the drop before DragFinish releases its handle.
    if (peers.readDrop) dropped = peers.readDrop(drop);
    if (drop != nullptr) DragFinish(drop);
    if (dropped.folders > 0) self.ShowAgentNotice("Pastas ainda não entram: arraste os arquivos.", false);
    if (!dropped.files.empty()) {
      // The offer reads each file's details and writes to the session: not on the window's thread.
      if (peers.notifyDrop) {
        // The file list is moved into a detached thread, so the window thread returns at once and
        // nothing waits for the offer to finish.
        std::thread([notify = peers.notifyDrop, files = std::move(dropped.files)] { notify(files); })
            .detach();
      }
      self.ShowAgentNotice("Arquivos recebidos: o técnico já pode baixá-los pela sessão.", true);
    }
  }

  bool onTimer(UINT_PTR id) {
    HWND main = hwndMain.load();
    // Each copy timer fires once: firing kills it and restores the button's idle caption.
    auto restore = [&](HWND button, std::string_view caption) {
      KillTimer(main, id);
      setText(button, caption);
    };
    switch (id) {
      case kTimerCopyId:
        restore(copyIdButton, "Copiar");
        return true;
      case kTimerCopyPassword:
        restore(copyPasswordButton, "Copiar");
        return true;
      case kTimerCopySupport:
        restore(copySupportButton, "Copiar dados para o suporte");
        return true;
      case kTimerCopyFixedPassword:
        restore(copyFixedPasswordButton, "Copiar senha fixa");
        return true;
      case kTimerBadge:
        // When tickBadge reports a change, sync runs directly, since this is already the window
        // thread.
        if (record.tickBadge(std::chrono::steady_clock::now(), online())) sync();
        invalidate(badgePanel);  // the seconds left
        return true;
      default:
        return false;
    }
  }

  COLORREF staticColour(HWND control) const {
    // Colours follow shown, the last synced view, so they match what sync has already written.
    if (control == noticeLabel) return shown.noticeAttention ? hex(0xB45309) : hex(0x55657A);
    if (control == unattendedStateLabel) return shown.unattendedOn ? hex(0xB91C1C) : hex(0x0F172A);
    // Elevation is asked of the peers at paint time instead of being taken from the view.
    if (control == privilegeLabel) return peers.elevated() ? hex(0x047857) : hex(0x55657A);
    if (control == unattendedDetailLabel) return hex(0x0F172A);
    return hex(0x475569);
  }

  void paintPanel(HWND panel) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(panel, &ps);
    RECT rc{};
    GetClientRect(panel, &rc);
    // The background is filled first because panels skip WM_ERASEBKGND.
    fillRect(dc, rc.left, rc.top, rc.right, rc.bottom, kBackground);
    switch (GetDlgCtrlID(panel)) {
      case kCardPanel:
        drawCardPanel(dc, rc, fonts, shownID, shownPassword);
        break;
      case kStatusPanel:
        drawStatusPill(panel, dc, rc, fonts, shownOnline);
        break;
      case kBadgePanel:
        drawBadgePanel(dc, rc, fonts, shown, std::chrono::steady_clock::now());
        break;
      case kSeparatorPanel:
        fillRect(dc, rc.left, rc.top, rc.right, rc.bottom, kSeparator);
        break;
      default:
        break;
    }
    EndPaint(panel, &ps);
  }
};

namespace {

MainWindow::Impl* windowOf(HWND hwnd) {
  // GWLP_USERDATA is set only after CreateWindowExW returns, so messages sent during creation find
  // null and go to DefWindowProcW.
  return hwnd != nullptr ? reinterpret_cast<MainWindow::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))
                         : nullptr;
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  MainWindow::Impl* impl = windowOf(hwnd);
  if (impl == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
  MainWindow::Impl& ui = *impl;
  switch (msg) {
    case WM_DESTROY:
      ui.hwndMain = nullptr;  // later operations only write the record
      // Closing the window ends the session just as the end button does.
      ui.endSession();
      return 0;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (item != nullptr && item->hDC != nullptr && item->CtlType == ODT_BUTTON) {
        drawOwnedButton(*item, ui.shown.unattendedOn);
      }
      return 0;
    }
    case WM_COMMAND:
      // The whole wParam is compared, so only notifications whose code word is 0, such as
      // BN_CLICKED, match a button id.
      if (ui.onCommand(static_cast<std::uint32_t>(wParam))) return 0;
      break;
    case WM_TIMER:
      if (ui.onTimer(wParam)) return 0;
      break;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      // Labels draw their text on a transparent background and get the window's background brush
      // for the rest.
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, ui.staticColour(reinterpret_cast<HWND>(lParam)));
      return reinterpret_cast<LRESULT>(ui.backgroundBrush.get());
    }
    case kSyncMessage:
      ui.sync();
      return 0;
    case WM_DROPFILES:
      ui.onDropFiles(reinterpret_cast<HDROP>(wParam));
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK panelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      // Panels reach the Impl through their parent's user data.
      MainWindow::Impl* ui = windowOf(GetParent(hwnd));
      if (ui == nullptr) break;
      ui->paintPanel(hwnd);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;  // the paint covers the whole panel
    case WM_NCHITTEST:
      return HTTRANSPARENT;  // panels never take the mouse
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

// peers is moved into the Impl, which keeps a reference back to this MainWindow for its clipboard
// and dialog calls.
MainWindow::MainWindow(WindowPeers peers) : impl_(std::make_unique<Impl>(*this, std::move(peers))) {}
MainWindow::~MainWindow() = default;

void MainWindow::StartUIWindow(const std::string& accessID, const std::string& password,
                               std::function<void()> exitCallback,
                               std::function<void()> waitForInterrupt) {
  Impl& ui = *impl_;
  // The ID and password are stored before createControls, which puts them into the card's text.
  ui.shownID = accessID;
  ui.shownPassword = password;
  // Kept for endSession, or called directly below when no window can be created.
  ui.exitCallback = std::move(exitCallback);

  ui.module = GetModuleHandleW(nullptr);
  // The same brush paints the main window's background and, through WM_CTLCOLORSTATIC, the labels'
  // background.
  ui.backgroundBrush.reset(CreateSolidBrush(kBackground));

  WNDCLASSEXW main{};
  main.cbSize = sizeof main;
  main.lpfnWndProc = windowProc;
  main.hInstance = ui.module;
  main.hbrBackground = ui.backgroundBrush.get();
  main.lpszClassName = kMainClass;
  RegisterClassExW(&main);
  WNDCLASSEXW panel{};
  panel.cbSize = sizeof panel;
  panel.lpfnWndProc = panelProc;
  panel.hInstance = ui.module;
  panel.lpszClassName = kPanelClass;
  RegisterClassExW(&panel);

  int screenW = GetSystemMetrics(SM_CXSCREEN);
  int screenH = GetSystemMetrics(SM_CYSCREEN);
  // GetSystemMetrics returns 0 on failure, in which case 1920 × 1080 is assumed; on that size the
  // window lands at (710, 190).
  if (screenW == 0) screenW = 1920;
  if (screenH == 0) screenH = 1080;
  const int x = (screenW - kWidth) / 2;
  // The top edge stays at least 10 pixels down: a 600-pixel-high screen would give −50, so 10 is
  // used.
  const int y = std::max((screenH - kHeight) / 2, 10);

  HWND hwnd = CreateWindowExW(0, kMainClass, L"Kestrava \u2014 Acesso Remoto", kMainStyle, x, y,
                              kWidth, kHeight, nullptr, nullptr, ui.module, nullptr);
  // No window means no interactive desktop: the agent stays up until interrupted, then runs the
  // exit callback itself.
  if (hwnd == nullptr) {
    const std::string text =
        "Sessão gráfica interativa não detectada no Windows. Agente mantido ativo em modo de "
        "serviço...\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (waitForInterrupt) waitForInterrupt();
    if (ui.exitCallback) ui.exitCallback();
    return;
  }
  // Stored before hwndMain is published, so once other tasks can post kSyncMessage, windowProc
  // already finds the Impl.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&ui));
  ui.hwndMain = hwnd;

  // Static, so each size is drawn only once per process.
  static const std::vector<std::uint8_t> bigImage = markIconImage(32);
  static const std::vector<std::uint8_t> smallImage = markIconImage(16);
  ui.bigIcon.reset(criaIconeTalvex(bigImage, 32));
  // Each icon is set only if it could be made.
  if (ui.bigIcon) SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(ui.bigIcon.get()));
  ui.smallIcon.reset(criaIconeTalvex(smallImage, 16));
  if (ui.smallIcon) {
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(ui.smallIcon.get()));
  }
  // Files can be dropped only when a readDrop peer exists.
  if (ui.peers.readDrop) DragAcceptFiles(hwnd, TRUE);

  ui.createFonts();
  // Fonts come before controls, which take them at creation.
  ui.createControls();

  // The record's state, including whatever other tasks told the window before it existed
  // (the online state among it: SetUIConnectionState always goes through the record).
  ui.record.setAdminState(ui.peers.elevated());
  if (ui.peers.unattended != nullptr) {
    const UnattendedSwitch::State info = ui.peers.unattended->state();
    ui.record.setUnattendedState(info.enabled, info.key, info.lastAccess);
  }
  // shownOnce is still false, so this first sync writes every control.
  ui.sync();

  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);

  // A ticket code already on the clipboard: quietly install it and redial with it.
  const std::string code = normalizeTicketCode(readClipboardText());
  if (!code.empty()) {
    // The label is synced before the registers switch to the code and drop the connection.
    ui.record.setTicketLabel(code);
    ui.sync();
    ui.peers.registers.setTicketCode(code);
    ui.peers.registers.closeActiveConn();
  }

  MSG m;
  // GetMessageW returns −1 on error and 0 on WM_QUIT; both end the loop.
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// --- operations from any task ------------------------------------------------------------------

void MainWindow::setStatus(const std::string& text) {
  // Every operation below writes the record first and then asks for a sync; before the window
  // exists, the record alone keeps the change.
  impl_->record.setStatus(text);
  impl_->requestSync();
}

void MainWindow::setUIConnectionStateUI(bool online) {
  impl_->record.setConnectionState(online);
  impl_->requestSync();
}

void MainWindow::ShowAgentNotice(const std::string& text, bool attention) {
  impl_->record.showNotice(text, attention);
  impl_->requestSync();
}

void MainWindow::SetUIAdminState(bool elevated) {
  impl_->record.setAdminState(elevated);
  impl_->requestSync();
}

void MainWindow::SetUIUnattendedState(bool enabled, const std::string& fixedPassword,
                                      const std::string& lastAccess) {
  impl_->record.setUnattendedState(enabled, fixedPassword, lastAccess);
  impl_->requestSync();
}

void MainWindow::Show2FABadge(int code, const std::string& colour,
                              std::chrono::steady_clock::time_point expiresAt) {
  // The current time is taken on the calling task and passed in alongside the expiry.
  impl_->record.showBadge(code, colour, expiresAt, std::chrono::steady_clock::now());
  impl_->requestSync();
}

void MainWindow::Clear2FABadge(const std::string& message) {
  // The online state is read on the calling task and handed to the record together with the
  // message.
  impl_->record.clearBadge(message, impl_->online());
  impl_->requestSync();
}

void MainWindow::showMessage(const std::string& title, const std::string& text, bool isError) {
  // hwndMain may be null before creation or after destruction, and the box then has no owner.
  MessageBoxW(impl_->hwndMain.load(), utf16(text).c_str(), utf16(title).c_str(),
              MB_OK | (isError ? MB_ICONERROR : MB_ICONINFORMATION) | MB_SETFOREGROUND |
                  MB_TOPMOST);
}

bool MainWindow::askYesNo(const std::string& title, const std::string& text, bool warning) {
  return MessageBoxW(impl_->hwndMain.load(), utf16(text).c_str(), utf16(title).c_str(),
                     MB_YESNO | (warning ? MB_ICONWARNING : MB_ICONQUESTION) | MB_SETFOREGROUND |
                         MB_TOPMOST) == IDYES;
}

bool MainWindow::askHandoffConsent(const std::string& technicianName) {
  // Control characters in the technician's name become spaces, so the name cannot add lines to the
  // question.
  const std::string text = "O técnico " + ControlCharsToSpaces(technicianName) +
                           " vai assumir este atendimento.\n\nAutorizar a passagem sem desconectar?";
  // No owner window, so the question appears even when the agent window is absent.
  return MessageBoxW(nullptr, utf16(text).c_str(), L"Passagem de atendimento",
                     MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// --- window-thread services --------------------------------------------------------------------

void* MainWindow::nativeHandle() const { return impl_->hwndMain.load(); }

bool MainWindow::copyToClipboard(const std::string& text) {
  // Text with an embedded NUL is refused, since the clipboard text would end at that point.
  if (text.find('\0') != std::string::npos) return false;
  const std::wstring wide = Widen(text);
  // Room for the terminating NUL: "ab" needs 3 × sizeof(wchar_t) = 6 bytes.
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  win::Global mem(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes));
  if (!mem) return false;
  {
    // The lock object's scope ends before the block is handed to the clipboard.
    win::LockedGlobal locked(mem.get());
    if (locked.get() == nullptr) return false;
    std::memcpy(locked.get(), wide.c_str(), bytes);
  }
  win::OpenedClipboard clipboard(impl_->hwndMain.load());
  if (!clipboard) return false;
  // Clears the previous contents before the new data is set.
  EmptyClipboard();
  if (SetClipboardData(CF_UNICODETEXT, mem.get()) == nullptr) return false;  // still ours
  mem.release();  // the clipboard owns it now
  return true;
}

std::string MainWindow::readClipboardText() {
  win::OpenedClipboard clipboard(impl_->hwndMain.load());
  if (!clipboard) return {};
  // Only Unicode text is read; any other format gives an empty string.
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (data == nullptr) return {};
  win::LockedGlobal locked(data);
  const auto* units = static_cast<const wchar_t*>(locked.get());
  if (units == nullptr) return {};
  // At most 4096 units are read, and never past the block's size when it holds no NUL.
  const std::size_t limit = std::min<std::size_t>(GlobalSize(data) / sizeof(wchar_t), 4096);
  std::size_t n = 0;
  while (n < limit && units[n] != L'\0') ++n;
  return Narrow(std::wstring_view(units, n));
}

void MainWindow::applyTicketCode(const std::string& pasted) {
  Impl& ui = *impl_;
  const std::string code = normalizeTicketCode(pasted);
  // A paste without a code only reports it; the current code and the connection stay as they are.
  if (code.empty()) {
    ui.record.setStatus(kTicketNotFound);
    ui.sync();
    return;
  }
  // The new code is stored before the connection is closed, so the redial uses it.
  ui.peers.registers.setTicketCode(code);
  ui.record.setTicketLabel(code);
  ui.peers.registers.closeActiveConn();
  ui.record.setStatus("Código " + code + " — reconectando ao servidor...");
  // Already on the window thread, so sync runs directly instead of posting.
  ui.sync();
  logf("Código do atendimento informado no agente ({}).", code);
}

void MainWindow::toggleUnattendedFromUI() {
  Impl& ui = *impl_;
  UnattendedSwitch* unattended = ui.peers.unattended;
  if (unattended == nullptr) return;
  // Enabling needs elevation and a confirmed warning; disabling needs only a confirmation.
  if (!unattended->state().enabled) {
    if (!ui.peers.elevated()) {
      showMessage("Administrador necessário",
                  "Para ativar o acesso não assistido, o agente precisa estar com privilégios de "
                  "administrador.\n\nUse o botão \"Solicitar administrador\" e aceite o UAC na sua "
                  "tela. O atendimento normal com 2FA continua funcionando sem isso.",
                  false);
      return;
    }
    // Only a yes goes on; any other answer leaves the state off.
    if (!askYesNo("Ativar o acesso não assistido?",
                  "Isso permite que um técnico acesse este computador SEM ninguém na tela, usando "
                  "o ID e a senha fixa.\n\nAtive apenas se você confia na equipe de suporte. Você "
                  "pode desativar quando quiser, e cada acesso fica registrado no log local.",
                  true)) {
      return;
    }
    // enable returns the fixed key, which the record then shows; on failure its message is shown
    // and nothing changes.
    Result<std::string> key = unattended->enable();
    if (!key) {
      showMessage("Não foi possível ativar", key.error().message(), true);
      return;
    }
    logf("🔓 Acesso não assistido HABILITADO pelo dono da máquina.");
    // The record is set here directly, so the new key shows without waiting for
    // SetUIUnattendedState.
    ui.record.setUnattendedState(true, key.value(), "");
    ui.sync();
    showMessage("Acesso não assistido ativado",
                "A senha fixa foi protegida no computador (DPAPI) e aparece na janela do agente.\n"
                "Informe ao técnico o ID e a senha fixa. Cada acesso ficará registrado.",
                false);
    return;
  }
  if (!askYesNo("Desativar o acesso não assistido?",
                "A senha fixa será apagada do computador e ninguém poderá entrar sem alguém aceitar "
                "o crachá 2FA.",
                false)) {
    return;
  }
  if (Status s = unattended->disable(); !s) {
    showMessage("Não foi possível desativar", s.error().message(), true);
    return;
  }
  logf("🔒 Acesso não assistido DESATIVADO pelo dono da máquina.");
  // The key and the last access are cleared from the record along with the flag.
  ui.record.setUnattendedState(false, "", "");
  ui.sync();
}

}  // namespace kestrava
