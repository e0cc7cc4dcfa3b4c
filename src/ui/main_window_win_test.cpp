// The real window on a thread of its own, read back through its controls as the test helper
// reads it. Needs a display (Wine with Xvfb here).
#include "ui/main_window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/utf.h"
#include "session/registers.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;

// A click on a button as the button reports it, handled on the window thread before this
// returns.
void click(HWND main, int id) {
  // `lParam` carries the button's own handle, as a real click does, so a handler that checks the
  // sender sees the same control.
  SendMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(main, id)));
}

// Reads at most 1023 characters. A null handle or an empty control reads as an empty string, which
// is how a missing label shows up in the checks.
std::string textOf(HWND h) {
  wchar_t buf[1024];
  const int n = GetWindowTextW(h, buf, static_cast<int>(std::size(buf)));
  return Narrow(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// The clipboard as another program sees it.
std::string clipboardText() {
  // Returns a marker that matches no expected text when another thread holds the clipboard, so the
  // check fails visibly.
  if (!OpenClipboard(nullptr)) return "<busy>";
  std::string out;
  // Only `CF_UNICODETEXT` is read; when the clipboard has no text, the result stays empty.
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data)); p != nullptr) {
      out = Narrow(p);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return out;
}

bool setClipboardText(const std::string& text) {
  const std::wstring w = Widen(text);
  // The size includes the terminating NUL: "QQ" takes 3 units, or 6 bytes.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(mem), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(mem);
  if (!OpenClipboard(nullptr)) return false;
  // Clears every earlier format so that only this text is offered.
  EmptyClipboard();
  const bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  CloseClipboard();
  return ok;
}

// Polls a condition for up to 10 s; the bound only keeps a broken run from hanging.
template <class F>
bool eventually(F&& f) {
  // 200 polls of 50 ms give the 10 s bound, with one final check after the last sleep.
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

HWND labelAt(HWND main, int x, int y) {
  for (HWND h = GetWindow(main, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
    RECT r{};
    GetWindowRect(h, &r);
    // Converts both corners from screen to `main`'s client coordinates, so `x` and `y` match
    // layout positions such as (12, 90). Only controls with ID 0, the plain labels, can match.
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&r), 2);
    if (r.left == x && r.top == y && GetDlgCtrlID(h) == 0) return h;
  }
  return nullptr;
}

class WindowTest : public ::testing::Test {
 protected:
  void start() {
    // The window is created and run on `thread_`, and the end callback records the session end in
    // `ended_` for the close test.
    thread_ = std::thread([this] {
      window_.StartUIWindow("123 456 789", "ab12-cd34", [this] { ended_ = true; }, nullptr);
    });
    ASSERT_TRUE(eventually([&] {
      main_ = FindWindowW(L"KestravaAgentUI_V4", nullptr);
      return main_ != nullptr && IsWindowVisible(main_);
    }));
  }
  void TearDown() override {
    // Posted rather than sent, so teardown does not block on the window thread; the join then
    // waits for `StartUIWindow` to return.
    if (main_ != nullptr) PostMessageW(main_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }
  std::string panelText(int id) { return textOf(GetDlgItem(main_, id)); }

  // Declared before `window_` so it already exists when `window_` is built from it.
  TransportRegisters registers_;
  MainWindow window_{WindowPeers{registers_}};
  std::thread thread_;
  HWND main_ = nullptr;
  std::atomic<bool> ended_{false};
};

TEST_F(WindowTest, ShowsWhatWasSaidBeforeItExistedAndLaterChanges) {
  // The spaces and the leading bullet are stripped before display, as the expected "CONECTANDO AO
  // SERVIDOR..." shows.
  window_.setStatus("  \u25CF  CONECTANDO AO SERVIDOR... ");
  window_.ShowAgentNotice("aviso antes da janela", false);
  start();
  EXPECT_EQ(panelText(1101), "CONECTANDO AO SERVIDOR...");
  EXPECT_EQ(textOf(labelAt(main_, 12, 90)), "aviso antes da janela");
  EXPECT_EQ(panelText(1100), "123 456 789\nab12-cd34");
  // Before going online, copy button 1002 is disabled and 1007 is hidden.
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(main_, 1002)));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(main_, 1007)));

  // The change reaches the window asynchronously, so it is polled through 1004; once that is
  // enabled, the other checks read directly.
  SetUIConnectionState(registers_, window_, true);  // from another task, as the supervisor does
  EXPECT_TRUE(eventually([&] { return IsWindowEnabled(GetDlgItem(main_, 1004)) != FALSE; }));
  EXPECT_EQ(panelText(1101), "Online");
  EXPECT_EQ(textOf(labelAt(main_, 12, 90)), "Aguardando um técnico autorizado.");

  window_.SetUIUnattendedState(true, "AAAA-BBBB-CCCC-DDDD", "16/12/2026 09:00 — Ana");
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(GetDlgItem(main_, 1007)) != FALSE; }));
  EXPECT_EQ(textOf(labelAt(main_, 12, 416)),
            "Senha fixa: AAAA-BBBB-CCCC-DDDD   \u00B7   último acesso: 16/12/2026 09:00 — Ana");
  RECT r{};
  GetWindowRect(GetDlgItem(main_, 1006), &r);
  EXPECT_EQ(r.right - r.left, 228);
}

TEST_F(WindowTest, BadgeRunsOutOnTheWindowThreadAndClears) {
  start();
  // Expires 1.5 s from now. The code shows as "07" and the colour is trimmed and upper-cased; the
  // window thread then marks it expired with no further call.
  window_.Show2FABadge(7, " verde ", std::chrono::steady_clock::now() + 1500ms);
  EXPECT_TRUE(eventually([&] { return panelText(1102) == "07 VERDE"; }));
  EXPECT_TRUE(eventually([&] { return panelText(1102) == "07 VERDE EXPIRADO"; }));
  EXPECT_EQ(textOf(labelAt(main_, 12, 90)), "Crachá expirado. O técnico precisa conectar de novo.");

  window_.Clear2FABadge("Falha no 2FA. O crachá foi descartado; conecte novamente.");
  EXPECT_TRUE(eventually([&] { return panelText(1102).empty(); }));
  EXPECT_EQ(textOf(labelAt(main_, 12, 90)),
            "Falha no 2FA. O crachá foi descartado; conecte novamente.");
}

TEST_F(WindowTest, CopyButtonsAndPasteGoThroughTheClipboard) {
  start();
  SetUIConnectionState(registers_, window_, true);
  HWND copyId = GetDlgItem(main_, 1002);
  ASSERT_TRUE(eventually([&] { return IsWindowEnabled(copyId) != FALSE; }));
  // `click` is synchronous, so the clipboard and the "Copiado" caption can be checked at once; the
  // caption turns back to "Copiar" by itself.
  click(main_, 1002);
  EXPECT_EQ(clipboardText(), "123 456 789");
  EXPECT_EQ(textOf(copyId), "Copiado");
  EXPECT_TRUE(eventually([&] { return textOf(copyId) == "Copiar"; }));

  // A ticket code set after going online shows up in the support text copied by 1004.
  registers_.setTicketCode("AB-123");
  HWND support = GetDlgItem(main_, 1004);
  click(main_, 1004);
  EXPECT_EQ(clipboardText(), "Kestrava Acesso Remoto - ID: 123 456 789 | Senha: ab12-cd34 | Código: AB-123");
  EXPECT_EQ(textOf(support), "Dados copiados para envio");

  // The paste reads at most 4096 UTF-16 units: a code that ends at unit 4096 is found, one that
  // ends after it is not.
  ASSERT_TRUE(setClipboardText(std::string(4090, '.') + "QQ-123"));  // 4096 units
  click(main_, 1008);
  EXPECT_EQ(registers_.getTicketCode(), "QQ-123");
  ASSERT_TRUE(setClipboardText(std::string(4091, '.') + "RR-123"));  // 4097: cut to "RR-12"
  click(main_, 1008);
  EXPECT_EQ(registers_.getTicketCode(), "QQ-123");
}

TEST_F(WindowTest, PastedTicketCodeIsInstalledAndTextWithoutOneChangesNothing) {
  start();
  // A lower-case code inside other text is found, upper-cased, shown in the label at (12, 594) and
  // reported in the status.
  ASSERT_TRUE(setClipboardText("Ticket: xy-123, ok"));
  click(main_, 1008);
  EXPECT_EQ(registers_.getTicketCode(), "XY-123");
  EXPECT_EQ(textOf(labelAt(main_, 12, 594)), "XY-123");
  EXPECT_EQ(panelText(1101), "Código XY-123 — reconectando ao servidor...");

  // Text without a code leaves the register and the label as they were and only changes the
  // status.
  ASSERT_TRUE(setClipboardText("sem código"));
  click(main_, 1008);
  EXPECT_EQ(registers_.getTicketCode(), "XY-123");
  EXPECT_EQ(textOf(labelAt(main_, 12, 594)), "XY-123");
  EXPECT_EQ(panelText(1101), "Código do atendimento não encontrado. Copie no portal e tente de novo.");
}

TEST_F(WindowTest, ClosingTheWindowEndsTheSession) {
  start();
  // Closing must run the end callback before `StartUIWindow` returns on `thread_`.
  PostMessageW(main_, WM_CLOSE, 0, 0);
  thread_.join();
  EXPECT_TRUE(ended_);
  // Cleared so that `TearDown` posts nothing to the destroyed window.
  main_ = nullptr;
}

}  // namespace
}  // namespace kestrava
