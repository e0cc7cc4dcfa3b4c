/*
 * Checks the text helpers the window uses and the WindowRecord that holds its state. Writers call
 * setters such as setStatus, showBadge and clearBadge, which update one record, and readers call
 * snapshot() to get a WindowView copy of every derived text and flag. flashSeq and badgeSeq are
 * counters in that view that only grow, so a reader can detect a new flash or badge by comparing
 * them with earlier snapshots. The file also checks the byte layout of the generated tray icon and
 * the mapping from badge colour words to colour values.
 */
#include "ui/window_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ui/icon_image.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;

// Surrounding whitespace is trimmed both before and after the dot is removed, so "  ●  ONLINE "
// becomes "ONLINE". Only a dot at the very start is dropped, and only one of them.
TEST(StatusText, TrimsAndDropsOneLeadingDot) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  \u25CF  ONLINE ", "ONLINE"},
      {"\u25CF", ""},
      {"\u25CF CONECTANDO AO SERVIDOR...", "CONECTANDO AO SERVIDOR..."},
      {"SESSÃO \u25CF ATIVA", "SESSÃO \u25CF ATIVA"},   // a dot in the middle stays
      {"\u25CF\u25CF dois", "\u25CF dois"},             // only one is dropped
      {"\t Online \n", "Online"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimStatusText(c.in), c.want) << c.in;
}

// Matching runs after upper-casing, which is why the dotless i can match as I. A code is 2 to 4
// ASCII letters, a hyphen, then 3 to 5 digits, and the leftmost start that fits wins. Take
// "ABCDE-123456": at A the fifth letter is not a hyphen, so the match starts at B and keeps at
// most five digits, giving "BCDE-12345".
TEST(TicketCode, FindsTheLeftmostCode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  abc-1234  ", "ABC-1234"},
      {"Ticket: XY-123, ok", "XY-123"},
      {"ABCDE-123456", "BCDE-12345"},  // five letters: the match starts one later
      {"A-1234", ""},
      {"ABCD-12", ""},
      {"", ""},
      {"ab-12 then cd-345", "CD-345"},  // the first candidate is too short
      {"XY-123 ZZ-999", "XY-123"},
      {"call 1AB-123", "AB-123"},
      {"ab--123", ""},
      {"\u0131x-555", "IX-555"},  // dotless i has an ASCII capital
      {"ção-123", ""},            // non-ASCII letters are not part of a code
      {"AÇÃO-123", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeTicketCode(c.in), c.want) << c.in;
}

// The cases show a ceiling that forgives up to 9 ms. 10 ms gives 1 and 9 ms gives 0. 29000 ms
// gives 29 and 29200 ms gives 30. Zero and anything past the expiry give 0.
TEST(BadgeCountdown, RoundsUpAlmostWholeSeconds) {
  const SteadyTime now{std::chrono::hours(5)};
  struct Case {
    std::chrono::milliseconds left;
    int want;
  } cases[] = {
      {29200ms, 30}, {29000ms, 29}, {300ms, 1}, {0ms, 0},     {-1ms, 0},
      {-500ms, 0},   {-5000ms, 0},  {10ms, 1},  {9ms, 0},     {30000ms, 30},
  };
  for (const Case& c : cases) EXPECT_EQ(badgeSecondsLeft(now + c.left, now), c.want) << c.left.count();
}

// The limit counts UTF-8 bytes, not characters, so accented text wraps after half as many letters.
TEST(IdleMessage, FiftyTwoBytesStayOnOneLine) {
  const std::string ascii52(52, 'a');
  EXPECT_FALSE(idleMessageWraps(ascii52));
  EXPECT_TRUE(idleMessageWraps(ascii52 + "a"));
  // Accented letters count two bytes: 26 "ã" are 52 bytes, 27 are 54.
  std::string accented;
  for (int i = 0; i < 26; ++i) accented += "ã";
  EXPECT_FALSE(idleMessageWraps(accented));
  EXPECT_TRUE(idleMessageWraps(accented + "ã"));
}

// Any case-insensitive occurrence of "falha" counts as a failure, even inside another word. A
// split word such as "fal ha" does not.
TEST(IdleMessage, FailureIsFalhaInAnyCase) {
  EXPECT_TRUE(isFailureMessage("Falha no 2FA. O crachá foi descartado; conecte novamente."));
  EXPECT_TRUE(isFailureMessage("HOUVE FALHA"));
  EXPECT_TRUE(isFailureMessage("fAlHa"));
  EXPECT_FALSE(isFailureMessage("SESSÃO AUTORIZADA E CRIPTOGRAFADA"));
  EXPECT_FALSE(isFailureMessage("fal ha"));
}

// The " | Código: ..." part is added only when the code is non-empty.
TEST(Texts, SupportTextWithAndWithoutCode) {
  EXPECT_EQ(supportText("123 456 789", "ab12-cd34", ""),
            "Kestrava Acesso Remoto - ID: 123 456 789 | Senha: ab12-cd34");
  EXPECT_EQ(supportText("123 456 789", "ab12-cd34", "ABC-1234"),
            "Kestrava Acesso Remoto - ID: 123 456 789 | Senha: ab12-cd34 | Código: ABC-1234");
}

// The last-access part is appended only when it is non-empty. badgePanelText pads the number to
// two digits and appends " EXPIRADO" when the flag is set.
TEST(Texts, UnattendedDetailAndBadgePanel) {
  EXPECT_EQ(unattendedDetailText("AAAA-BBBB-CCCC-DDDD", ""), "Senha fixa: AAAA-BBBB-CCCC-DDDD");
  EXPECT_EQ(unattendedDetailText("K", "16/12/2026 09:00 — Ana"),
            "Senha fixa: K   \u00B7   último acesso: 16/12/2026 09:00 — Ana");
  EXPECT_EQ(badgePanelText(7, "VERDE", false), "07 VERDE");
  EXPECT_EQ(badgePanelText(42, "ROXO", true), "42 ROXO EXPIRADO");
  EXPECT_EQ(badgeColourName("  verde "), "VERDE");
}

// A fresh record shows the offline state, with copying disabled and no flashes counted yet.
TEST(WindowRecord, StartsInTheOfflineLook) {
  WindowRecord r;
  WindowView v = r.snapshot();
  EXPECT_EQ(v.status, "Aguardando conexão com o servidor...");
  EXPECT_EQ(v.notice, "Ainda não copie os dados — sem conexão.");
  EXPECT_TRUE(v.noticeAttention);
  EXPECT_FALSE(v.copyEnabled);
  EXPECT_EQ(v.badgeIdleText, "Salvaguarda 2FA ativa");
  EXPECT_EQ(v.ticketLabel, "—");
  EXPECT_EQ(v.flashSeq, 0u);
}

// Going online or offline changes the status, notice and copy button but never adds a flash.
TEST(WindowRecord, ConnectionStateSwitchesLooksWithoutFlash) {
  WindowRecord r;
  r.setConnectionState(true);
  WindowView v = r.snapshot();
  EXPECT_EQ(v.status, "Online");
  EXPECT_EQ(v.notice, "Aguardando um técnico autorizado.");
  EXPECT_FALSE(v.noticeAttention);
  EXPECT_TRUE(v.copyEnabled);
  r.setConnectionState(false);
  v = r.snapshot();
  EXPECT_EQ(v.status, "Aguardando conexão com o servidor...");
  EXPECT_TRUE(v.noticeAttention);
  EXPECT_FALSE(v.copyEnabled);
  EXPECT_EQ(v.flashSeq, 0u);
}

// After clearBadge, the idle text and the notice both come from the trimmed message, or from a
// default sentence when the message is empty. Attention and one extra flash happen only when the
// message contains "falha". The status becomes "Online" only when online is true; otherwise the
// earlier status stays, with its dot trimmed.
TEST(WindowRecord, ClearBadgeAttentionFollowsFalha) {
  struct Case {
    const char* message;
    bool online;
    const char* idle;
    bool attention;
  } cases[] = {
      {"", false, "Sessão autorizada e criptografada.", false},
      {"\u25CF SESSÃO AUTORIZADA E CRIPTOGRAFADA", true, "SESSÃO AUTORIZADA E CRIPTOGRAFADA", false},
      {"Falha no 2FA. O crachá foi descartado; conecte novamente.", true,
       "Falha no 2FA. O crachá foi descartado; conecte novamente.", true},
      {"  uma FALHA qualquer ", false, "uma FALHA qualquer", true},
  };
  for (const Case& c : cases) {
    WindowRecord r;
    // The status is set first so the offline cases can show clearBadge leaves it untouched.
    r.setStatus("\u25CF TÉCNICO Ana SOLICITANDO ACESSO");
    const SteadyTime now{std::chrono::hours(1)};
    r.showBadge(42, "Verde", now + 30s, now);
    // Taken after showBadge, because showing a badge flashes on its own.
    const std::uint64_t flashesBefore = r.snapshot().flashSeq;
    r.clearBadge(c.message, c.online);
    WindowView v = r.snapshot();
    EXPECT_FALSE(v.badgeActive) << c.message;
    EXPECT_FALSE(v.badgeTimerWanted()) << c.message;
    EXPECT_EQ(v.badgeIdleText, c.idle) << c.message;
    EXPECT_EQ(v.notice, c.idle) << c.message;
    EXPECT_EQ(v.noticeAttention, c.attention) << c.message;
    EXPECT_EQ(v.flashSeq, flashesBefore + (c.attention ? 1 : 0)) << c.message;
    EXPECT_EQ(v.badgePanelText, "") << c.message;
    EXPECT_EQ(v.status, c.online ? "Online" : "TÉCNICO Ana SOLICITANDO ACESSO") << c.message;
  }
}

// An expiry of SteadyTime{} means 30 s from now. Showing the badge adds one flash and one badge.
TEST(WindowRecord, BadgeShowCountdownAndExpiry) {
  WindowRecord r;
  const SteadyTime now{std::chrono::hours(2)};
  r.showBadge(7, "  verde ", SteadyTime{}, now);  // zero expiry: 30 s from now
  WindowView v = r.snapshot();
  EXPECT_TRUE(v.badgeActive);
  EXPECT_TRUE(v.badgeTimerWanted());
  EXPECT_EQ(v.badgeColorName, "VERDE");
  EXPECT_EQ(v.badgePanelText, "07 VERDE");
  EXPECT_EQ(badgeSecondsLeft(v.badgeExpiresAt, now), 30);
  EXPECT_EQ(v.notice, "Um técnico está solicitando acesso. Confira o crachá na tela.");
  EXPECT_TRUE(v.noticeAttention);
  EXPECT_EQ(v.flashSeq, 1u);
  EXPECT_EQ(v.badgeSeq, 1u);

  // tickBadge reports true only on the tick that first reaches the expiry. At 29999 ms it is still
  // live; at exactly 30 s it expires.
  EXPECT_FALSE(r.tickBadge(now + 29999ms, true));
  EXPECT_TRUE(r.tickBadge(now + 30s, true));  // not before the expiry: run out
  v = r.snapshot();
  EXPECT_TRUE(v.badgeExpired);
  EXPECT_FALSE(v.badgeTimerWanted());
  EXPECT_EQ(v.badgePanelText, "07 VERDE EXPIRADO");
  EXPECT_EQ(v.notice, "Crachá expirado. O técnico precisa conectar de novo.");
  EXPECT_FALSE(v.noticeAttention);
  EXPECT_EQ(v.status, "Online");
  EXPECT_FALSE(r.tickBadge(now + 40s, true));  // once only

  // A new badge while expired starts over.
  r.showBadge(55, "Roxo", now + 60s, now + 40s);
  v = r.snapshot();
  EXPECT_FALSE(v.badgeExpired);
  EXPECT_EQ(v.badgePanelText, "55 ROXO");
  EXPECT_EQ(v.badgeSeq, 2u);
}

// The last argument of tickBadge is the online state. When it is false, expiry leaves the status
// as it was.
TEST(WindowRecord, ExpiryLeavesStatusAloneWhenOffline) {
  WindowRecord r;
  r.setStatus("CONEXÃO PERDIDA (RECONECTANDO...)");
  const SteadyTime now{std::chrono::hours(3)};
  r.showBadge(12, "Azul", now + 1s, now);
  EXPECT_TRUE(r.tickBadge(now + 2s, false));
  EXPECT_EQ(r.snapshot().status, "CONEXÃO PERDIDA (RECONECTANDO...)");
}

// The block's state text, detail text and button caption all follow the on/off flag. With an empty
// last-access string the detail shows only the fixed password.
TEST(WindowRecord, UnattendedBlock) {
  WindowRecord r;
  r.setUnattendedState(true, "AAAA-BBBB-CCCC-DDDD", "");
  WindowView v = r.snapshot();
  EXPECT_TRUE(v.unattendedOn);
  EXPECT_EQ(v.unattendedState, "ATIVO — acesso sem ninguém na tela");
  EXPECT_EQ(v.unattendedDetail, "Senha fixa: AAAA-BBBB-CCCC-DDDD");
  EXPECT_EQ(v.unattendedCaption, "Desativar acesso não assistido");
  r.setUnattendedState(false, "", "");
  v = r.snapshot();
  EXPECT_FALSE(v.unattendedOn);
  EXPECT_EQ(v.unattendedState, "Desativado");
  EXPECT_EQ(v.unattendedDetail, "Nenhum acesso não assistido registrado");
  EXPECT_EQ(v.unattendedCaption, "Ativar acesso não assistido");
}

TEST(WindowRecord, AdminStateAndTicketLabel) {
  WindowRecord r;
  r.setAdminState(true);
  EXPECT_EQ(r.snapshot().privilege, "Privilégios: administrador");
  r.setAdminState(false);
  EXPECT_EQ(r.snapshot().privilege, "Privilégios: usuário padrão");
  r.setTicketLabel("ABC-1234");
  EXPECT_EQ(r.snapshot().ticketLabel, "ABC-1234");
}

// Each control character becomes one blank per code point. So \r\n gives two blanks, and the
// two-byte U+0085 gives one. Inner blanks are kept, while trimming still removes them at the ends.
TEST(WindowRecord, ControlCharactersFromOutsideShowAsBlanks) {
  const std::string name = "Ana\r\nFalso\x1b[2K\u0085\x7f\t";
  WindowRecord r;
  r.setStatus("\u25CF TÉCNICO " + name + " SOLICITANDO ACESSO");
  r.showNotice("Técnico " + name + " conectado", false);
  r.setUnattendedState(true, "AAAA\nBBBB", "01/02 10:00 — " + name);
  r.setTicketLabel("AB\n-123");
  WindowView v = r.snapshot();
  EXPECT_EQ(v.status, "TÉCNICO Ana  Falso [2K    SOLICITANDO ACESSO");
  EXPECT_EQ(v.notice, "Técnico Ana  Falso [2K    conectado");
  EXPECT_EQ(v.unattendedDetail,
            "Senha fixa: AAAA BBBB   \u00B7   último acesso: 01/02 10:00 — Ana  Falso [2K   ");
  EXPECT_EQ(v.ticketLabel, "AB -123");

  const SteadyTime now{std::chrono::hours(1)};
  // The leading newline and trailing U+009B become blanks, which are then trimmed away, so the
  // colour still reads VERDE.
  r.showBadge(9, "\nverde\u009b", now + 30s, now);
  v = r.snapshot();
  EXPECT_EQ(v.badgeColorName, "VERDE");  // the blanks at both ends are trimmed
  EXPECT_EQ(v.badgePanelText, "09 VERDE");
  r.clearBadge("Sessão encerrada\r\n(motivo: " + name + ")", true);
  v = r.snapshot();
  EXPECT_EQ(v.badgeIdleText, "Sessão encerrada  (motivo: Ana  Falso [2K   )");
  EXPECT_EQ(v.notice, v.badgeIdleText);
}

// Writers on several tasks and a reader taking snapshots, as the window thread does; run under
// TSan this catches an unguarded field.
TEST(WindowRecord, ConcurrentWritersAndSnapshots) {
  // Each writer ends every round with clearBadge, so the final state is idle whatever order the
  // threads ran in.
  WindowRecord r;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&r, t] {
      const SteadyTime now{std::chrono::hours(1)};
      for (int i = 0; i < 500; ++i) {
        r.setStatus("\u25CF status " + std::to_string(i));
        r.showNotice("aviso", (i % 2) == 0);
        r.showBadge(10 + t, "Verde", now + 30s, now);
        r.clearBadge("", t % 2 == 0);
      }
    });
  }
  // While the writers are still running, only the direction of the counter can be checked, not its
  // value.
  std::uint64_t lastFlash = 0;
  for (int i = 0; i < 2000; ++i) {
    WindowView v = r.snapshot();
    // The counter is read from successive snapshots on one thread, so a lower value here would
    // mean a torn or unguarded update.
    EXPECT_GE(v.flashSeq, lastFlash);  // counters never go back
    lastFlash = v.flashSeq;
  }
  for (auto& w : writers) w.join();
  WindowView v = r.snapshot();
  // 4 tasks × 500 rounds: every even round's notice and every badge flash once.
  EXPECT_EQ(v.flashSeq, 4u * (250 + 500));
  EXPECT_EQ(v.badgeSeq, 4u * 500);
  EXPECT_FALSE(v.badgeActive);
}

// The expected sizes are a 40-byte header, 1024 bytes of palette, size² bytes of 8-bit pixels, and
// 4 mask bytes per row. For 32 that is 40+1024+1024+128 = 2216; for 16 it is 40+1024+256+64 =
// 1384.
TEST(IconImage, LayoutOfBothSizes) {
  struct Case {
    int size;
    std::size_t bytes;
  } cases[] = {{32, 2216}, {16, 1384}};
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> img = markIconImage(c.size);
    ASSERT_EQ(img.size(), c.bytes) << c.size;
    auto u32 = [&](std::size_t at) {
      // This reads a little-endian word. The top byte is widened first so that shifting a byte of
      // 0x80 or more by 24 cannot overflow int.
      return img[at] | img[at + 1] << 8 | img[at + 2] << 16 | static_cast<std::uint32_t>(img[at + 3]) << 24;
    };
    EXPECT_EQ(u32(0), 40u);
    EXPECT_EQ(u32(4), static_cast<std::uint32_t>(c.size));
    // The height is twice the size because the icon header counts the pixel rows and the mask rows
    // together.
    EXPECT_EQ(u32(8), static_cast<std::uint32_t>(2 * c.size));
    EXPECT_EQ(img[12] | img[13] << 8, 1);   // planes
    EXPECT_EQ(img[14] | img[15] << 8, 8);   // bits per pixel
    EXPECT_EQ(u32(20), static_cast<std::uint32_t>(c.size * c.size));
    EXPECT_EQ(u32(32), 256u);
    EXPECT_EQ(u32(36), 256u);

    const std::size_t pixels = 40 + 1024;
    const std::size_t mask = pixels + static_cast<std::size_t>(c.size * c.size);
    const std::size_t stride = 4;  // 16 and 32 pixels both fit one 32-bit word
    auto transparent = [&](int x, int y) {  // y from the top
      // Rows are stored bottom-up, so y is flipped. A set mask bit, taken from the most
      // significant bit first, marks a transparent pixel.
      const std::size_t row = mask + static_cast<std::size_t>(c.size - 1 - y) * stride;
      return (img[row + x / 8] & (0x80 >> (x % 8))) != 0;
    };
    auto index = [&](int x, int y) {
      return img[pixels + static_cast<std::size_t>((c.size - 1 - y) * c.size + x)];
    };
    // Rounded corners are transparent and black underneath; the middle is opaque.
    EXPECT_TRUE(transparent(0, 0));
    EXPECT_TRUE(transparent(c.size - 1, c.size - 1));
    EXPECT_EQ(index(0, 0), 0);
    EXPECT_FALSE(transparent(c.size / 2, c.size / 2));
    EXPECT_FALSE(transparent(c.size / 2, 1));
    // Both the blue tile and the white glyph appear.
    bool sawTile = false, sawGlyph = false;
    for (int y = 0; y < c.size; ++y) {
      for (int x = 0; x < c.size; ++x) {
        if (transparent(x, y)) continue;
        sawTile |= index(x, y) == 1;
        sawGlyph |= index(x, y) == 255;
      }
    }
    EXPECT_TRUE(sawTile) << c.size;
    EXPECT_TRUE(sawGlyph) << c.size;
  }
}

// Names are matched case-insensitively after trimming. Any other word, including an empty one and
// "Verdeo", gets the same value as Azul.
TEST(WindowState, CorDoCracha) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"Azul", 16301368},   {"AZUL", 16301368},    {"Azul ", 16301368},  {"azul", 16301368},
      {"Verde", 8501520},   {"  verde\t", 8501520}, {"Laranja", 1471481}, {"LARANJA", 1471481},
      {"Roxo", 16209320},   {"ROXO", 16209320},    {"Vermelho", 16301368}, {"", 16301368},
      {"Verdeo", 16301368},
  };
  for (auto [word, value] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(corDoCracha(word), value);
  }
  // Red in the low byte.
  EXPECT_EQ(corDoCracha("Roxo") & 0xFF, 0xA8u);
}

}  // namespace
}  // namespace kestrava
