/*
 * Tests the terminal layer of the inspector: the Decoder that turns raw input bytes into Key
 * values, the Buffer that holds cells and clips drawn text, the Renderer that turns a buffer into
 * escape output, and the InputReader that reads keys from a file descriptor with a timeout.
 * Decoder tests feed bytes and then flush, so sequences left unfinished at the end are settled the
 * way a pause in typing settles them. Renderer tests depend on call order: the first frame, and
 * any frame after invalidate or a size change, carries a full clear, while later frames carry only
 * the changed cells.
 */
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/term/buffer.h"
#include "inspect/term/input.h"
#include "inspect/term/render.h"

using namespace quorvel::inspect::term;

namespace {

// Feeds everything at once, then appends what flush releases, so a trailing Esc or an unfinished
// CSI held back as a possible sequence start is resolved as at a pause.
std::vector<Key> decode_all(std::string_view bytes) {
  Decoder d;
  auto keys = d.feed(bytes);
  for (auto k : d.flush()) keys.push_back(k);
  return keys;
}

// Builds the Char key with its last flag set, which is what the "alt letter" case expects Esc
// followed by a letter to decode to.
Key alt(char c) { return Key{KeyCode::Char, static_cast<char32_t>(c), false, true}; }

}  // namespace

TEST(InspectTermDecoder, BytesToKeys) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Key> keys;
  };
  // Cases marked swallowed or dropped expect mouse reports, focus events, whole bracketed-paste
  // bodies and unknown CSI sequences to yield no key, so only the trailing letter appears; the
  // modifier parameter in "1;5A" is dropped, leaving a plain Up.
  const std::vector<Case> cases = {
      {"letters", "jk", {Key::character('j'), Key::character('k')}},
      {"utf8", "\xc3\xa9", {Key::character(0xE9)}},
      {"enter both ways", "\r\n", {Key::of(KeyCode::Enter), Key::of(KeyCode::Enter)}},
      {"tab and backspace",
       "\t\x7f\x08",
       {Key::of(KeyCode::Tab), Key::of(KeyCode::Backspace), Key::of(KeyCode::Backspace)}},
      {"ctrl letters", "\x03\x18", {Key::control('c'), Key::control('x')}},
      {"csi arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {Key::of(KeyCode::Up), Key::of(KeyCode::Down), Key::of(KeyCode::Right), Key::of(KeyCode::Left)}},
      {"modified arrow", "\x1b[1;5A", {Key::of(KeyCode::Up)}},
      {"ss3 arrows", "\x1bOA\x1bOD", {Key::of(KeyCode::Up), Key::of(KeyCode::Left)}},
      {"lone esc at a pause", "\x1b", {Key::of(KeyCode::Esc)}},
      {"two escs", "\x1b\x1b", {Key::of(KeyCode::Esc), Key::of(KeyCode::Esc)}},
      {"alt letter", "\x1bj", {alt('j')}},
      {"sgr mouse swallowed", "\x1b[<35;10;5Mx", {Key::character('x')}},
      {"urxvt mouse swallowed", "\x1b[32;10;5Mx", {Key::character('x')}},
      {"x10 mouse swallowed", "\x1b[M !!x", {Key::character('x')}},
      {"focus swallowed", "\x1b[I\x1b[Ox", {Key::character('x')}},
      {"paste swallowed whole", "\x1b[200~q\x1b[Aj\x1b[201~k", {Key::character('k')}},
      {"unknown csi dropped whole", "\x1b[15~\x1b[Zq", {Key::character('q')}},
      {"unfinished csi dropped at a pause", "\x1b[1;", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.keys, decode_all(c.bytes));
  }
}

// The Esc is held with pending() true until "[A" completes it as Up; two bytes of a three-byte
// UTF-8 character wait for the third; a paste whose end marker is split as "\x1b[20" and "1~"
// keeps swallowing until the marker closes, so only z comes out.
TEST(InspectTermDecoder, SplitSequencesWaitForTheirRest) {
  Decoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(std::vector<Key>{Key::of(KeyCode::Up)}, d.feed("[A"));
  EXPECT_TRUE(d.feed("\xe2\x8f").empty());
  EXPECT_EQ(std::vector<Key>{Key::character(0x23F3)}, d.feed("\xb3"));
  EXPECT_TRUE(d.feed("\x1b[200~abc\x1b[20").empty());
  EXPECT_EQ(std::vector<Key>{Key::character('z')}, d.feed("1~z"));
}

TEST(InspectTermBuffer, TextIsCleanedAndClipped) {
  Buffer b(Rect{0, 0, 12, 1});
  b.set_text(0, 0, "a\x1b[31mb\x7f", {}, 12, 0);
  // The Esc and DEL bytes each become U+FFFD while the printable "[31m" stays as text, so no
  // colour escape reaches the terminal; the rest of the 12-column row is spaces.
  EXPECT_EQ("a\uFFFD[31mb\uFFFD    ", b.row_text(0));
  b.clear(b.area());
  b.set_text(0, 0, "a\tb", {}, 12, 0);
  // The tab pads to column 8: a at column 0, spaces at 1 to 7, b at 8, then three trailing spaces
  // make 12.
  EXPECT_EQ("a       b   ", b.row_text(0));
  b.clear(b.area());
  // A wide character that would cross the limit is not drawn at all.
  auto end = b.set_text(0, 0, "abc漢", {}, 4, 0);
  // With limit 4, "abc" fills columns 0 to 2 and the two-column character would need 3 and 4, so
  // it is skipped and set_text returns 3, the column after the last drawn cell.
  EXPECT_EQ(3, end);
  EXPECT_EQ("abc         ", b.row_text(0));
  b.clear(b.area());
  b.set_text(0, 0, "x\x9b\xff\ny", {}, 12, 0);
  // 0x9b is a C1 control, 0xff is never valid in UTF-8, and the line feed must not move the
  // cursor, so each becomes one replacement character.
  EXPECT_EQ("x\uFFFD\uFFFD\uFFFDy       ", b.row_text(0)) << "C1, stray bytes and line feeds";
}

TEST(InspectTermBuffer, ParagraphInBlockAtTinySizes) {
  // Every width and height from 0 to 3 is drawn only to show that borders and paragraph never
  // write outside the buffer or fail; no output is checked.
  for (std::uint16_t w : {0, 1, 2, 3}) {
    for (std::uint16_t h : {0, 1, 2, 3}) {
      Buffer b(Rect{0, 0, w, h});
      Block block{true, " Title ", {}};
      render_paragraph(b, b.area(), {Line::raw("hello")}, &block, 0);
    }
  }
  Buffer b(Rect{0, 0, 8, 3});
  Block block{true, " T ", {}};
  // The last argument 1 skips the first line, so the 6-column inner area shows only "two".
  render_paragraph(b, b.area(), {Line::raw("line one"), Line::raw("two")}, &block, 1);
  EXPECT_EQ("┌ T ───┐", b.row_text(0));
  EXPECT_EQ("│two   │", b.row_text(1));
  EXPECT_EQ("└──────┘", b.row_text(2));
  // Rect arithmetic saturates at 65535: inner() of a rect at the edge gives a zero-size rect
  // instead of wrapping, and right() of 65530 plus width 100 is capped rather than overflowing
  // uint16.
  EXPECT_EQ((Rect{65535, 0, 0, 0}), (Rect{65535, 0, 5, 1}.inner()));
  EXPECT_EQ(65535, (Rect{65530, 0, 100, 1}.right()));
}

TEST(InspectTermRenderer, WritesOnlyWhatChanged) {
  Renderer r;
  Buffer a(Rect{0, 0, 10, 2});
  a.set_text(0, 0, "hello", Style{Color::Yellow}, 10, 0);
  std::string first = r.frame(a);
  // With no previous frame to compare against, the first frame clears the screen and writes
  // everything.
  EXPECT_NE(std::string::npos, first.find("\x1b[2J"));
  EXPECT_NE(std::string::npos, first.find("hello"));
  EXPECT_EQ("", r.frame(a)) << "an idle frame writes nothing";
  Buffer c = a;
  c.set_text(1, 1, "x", {}, 10, 0);
  // Only cell (1,1) changed: the cursor moves to row 2, column 2 (CSI H is 1-based), the style is
  // reset, x is written and the style reset again.
  EXPECT_EQ("\x1b[2;2H\x1b[0mx\x1b[0m", r.frame(c));
  r.invalidate();
  EXPECT_NE(std::string::npos, r.frame(c).find("\x1b[2J"));
  Buffer bigger(Rect{0, 0, 11, 2});
  EXPECT_NE(std::string::npos, r.frame(bigger).find("\x1b[2J")) << "a resize repaints everything";
}

TEST(InspectTermRenderer, SgrOfNamedColours) {
  // Every sequence starts with reset 0; bold adds 1, named foregrounds use the 30 and 90 ranges,
  // backgrounds the 40 and 100 ranges, and Default adds nothing.
  EXPECT_EQ("\x1b[0m", sgr(Style{}));
  EXPECT_EQ("\x1b[0;30;46m", sgr(Style{Color::Black, Color::Cyan}));
  EXPECT_EQ("\x1b[0;1;90m", sgr(Style{Color::DarkGray, Color::Default, true}));
  EXPECT_EQ("\x1b[0;100m", sgr(Style{Color::Default, Color::DarkGray}));
}

TEST(InspectTermInput, ReaderWaitsForSplitKeysAndEndsAtEof) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // A generous wait for the rest of a split sequence, so a loaded machine that runs the writer
  // late still shows the split arrow; the reader below keeps the interactive wait.
  InputReader patient(fds[0], 5s);
  auto r = patient.next(10ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r) << "nothing typed: no key after the wait";

  // The Esc goes out now and "[B" 5 ms later from another thread, so the reader sees two reads;
  // the 5 s wait lets them join as Down rather than a lone Esc.
  ASSERT_EQ(1, write(fds[1], "\x1b", 1));
  std::thread rest([&] {
    std::this_thread::sleep_for(5ms);
    (void)!write(fds[1], "[B", 2);
  });
  r = patient.next(50ms);
  rest.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Key::of(KeyCode::Down), **r) << "an arrow split across reads is not Esc";

  // This reader keeps the default wait for the rest of a split sequence.
  InputReader reader(fds[0]);

  // j and a trailing Esc arrive together: j comes out at once while the Esc is held back as a
  // possible sequence start.
  ASSERT_EQ(2, write(fds[1], "j\x1b", 2));
  EXPECT_EQ(Key::character('j'), **reader.next(50ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Key::of(KeyCode::Esc), **reader.next(50ms)) << "a lone Esc, once no more bytes come";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Closing the write end makes the read end report end of file, so next returns an error instead
  // of an empty result.
  close(fds[1]);
  EXPECT_FALSE(reader.next(50ms).ok()) << "end of input ends the loop";
  close(fds[0]);
}
