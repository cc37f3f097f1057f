// The reading layers of LogSource: held bytes, byte-order marks, UTF-16, NUL bytes,
// unterminated last lines, charset conversion, progress steps and new-file notices.

#include "log/log_source.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "control/progress_meter.h"
#include "log/log_source_test_support.h"
#include "log_processing/parsing_server.h"

namespace {

// The text converted with iconv (the whole of it; the test texts convert cleanly).
std::string Iconv(const char* from, const char* to, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* o = out.data();
  size_t outLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Lines of varied length with line ends; ends with a line end.
std::string SampleLines(int count) {
  std::string text;
  for (int i = 0; i < count; i++) {
    text += "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 37), 'a' + i % 26) + "\n";
  }
  return text;
}

}  // namespace

// Whatever the sizes of the subclass's reads and of the caller's blocks, every byte
// arrives once, in order; a block never exceeds the length asked for.
TEST_F(LogSourceTest, EveryByteArrivesOnceWhateverTheBlockSizes) {
  std::vector<MemoryFile> files = {{"a.log", SampleLines(40)}, {"b.log", ""}, {"c.log", SampleLines(7)}};
  std::string expected = files[0].data + files[2].data;
  for (bool mayGrow : {false, true}) {
    for (MemoryFile& f : files) f.mayGrow = mayGrow;
    for (int64_t maxRead : {0, 1, 3, 64}) {
      for (int64_t length : {1, 2, 5, 16, 100, 4096}) {
        MemoryLogSource source(c.ts, files, false, maxRead);
        EXPECT_EQ(ReadSource(&source, length), expected) << mayGrow << " " << maxRead << " " << length;
      }
    }
  }
}

TEST_F(LogSourceTest, ByteOrderMarkIsRemovedOnlyAtTheStartOfAFile) {
  MemoryLogSource marked(c.ts, {{"a.log", "\xEF\xBB\xBFone\n"}, {"b.log", "\xEF\xBB\xBFtwo\n"}}, false);
  EXPECT_EQ(ReadSource(&marked), "one\ntwo\n");
  // Inside a file the same bytes are data, even where a block begins with them.
  std::string inside = "abcd\xEF\xBB\xBFx\n";
  MemoryLogSource split(c.ts, {{"c.log", inside}}, false, 4);
  EXPECT_EQ(ReadSource(&split, 64), inside);
  // Standard input or command output is one file that starts with the source.
  StreamLogSource stream(c.ts, "\xEF\xBB\xBFs\n", false);
  EXPECT_EQ(ReadSource(&stream), "s\n");
}

// UTF-16 text (either byte order, recognised by its byte-order mark) arrives as UTF-8,
// characters beyond Latin-1 and surrogate pairs included, however the reads split its
// code units.
TEST_F(LogSourceTest, Utf16FilesAreDecoded) {
  std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 caf\xC3\xA9\r\nline 2 \xE2\x82\xAC\n";
  struct Case {
    const char* charset;
    std::string mark;
  } cases[] = {{"UTF-16LE", "\xFF\xFE"}, {"UTF-16BE", "\xFE\xFF"}};
  for (const Case& k : cases) {
    std::string file = k.mark + Iconv("UTF-8", k.charset, text);
    for (int64_t maxRead : {0, 1, 3, 7}) {
      for (int64_t length : {1, 2, 3, 5, 8, 64, 4096}) {
        // The plain file after it is not taken for UTF-16.
        MemoryLogSource source(c.ts, {{"u.log", file}, {"p.log", "next\n"}}, false, maxRead);
        EXPECT_EQ(ReadSource(&source, length), text + "next\n") << k.charset << " " << maxRead << " " << length;
      }
    }
  }
  // An odd byte at the end of a UTF-16 file is dropped; the last line is still ended.
  std::string mark("\xFF\xFE", 2);
  MemoryLogSource odd(c.ts, {{"o.log", mark + Iconv("UTF-8", "UTF-16LE", "ab") + "x"}}, false);
  EXPECT_EQ(ReadSource(&odd), "ab\n");
  // The unfinished last line of a UTF-16 file that may grow is held back as well.
  MemoryLogSource growing(c.ts, {{"g.log", mark + Iconv("UTF-8", "UTF-16LE", "ab\ncd"), true}}, false);
  EXPECT_EQ(ReadSource(&growing), "ab\n");
  // With a conversion configured, UTF-16 text goes straight into the log charset; the
  // charset the profile names for its other data does not apply to it.
  MakeProfile({{"convert_log_data_charset", "true"},
               {"convert_log_data_from_charset", "ISO-8859-1"},
               {"convert_log_data_to_charset", "UTF-8"}});
  for (int64_t length : {2, 64, 4096}) {
    MemoryLogSource converted(c.ts, {{"u.log", mark + Iconv("UTF-8", "UTF-16LE", text)}, {"l.log", "\xE9\n"}}, false);
    EXPECT_EQ(ReadSource(&converted, length), text + "\xC3\xA9\n") << length;
  }
}

TEST_F(LogSourceTest, NulBytesArriveAsAtSigns) {
  MemoryLogSource source(c.ts, {{"n.log", std::string("a\0b\n\0\n", 6)}}, false);
  EXPECT_EQ(ReadSource(&source), "a@b\n@\n");
}

// The last line of a file without a line end: delivered (with a line end) when the data
// is final, held back when the file may still grow; never joined to the next file's
// first line.
TEST_F(LogSourceTest, UnterminatedLastLines) {
  struct Case {
    std::vector<MemoryFile> files;
    std::string expected;
  } cases[] = {
      {{{"a", "abc\ndef"}}, "abc\ndef\n"},
      {{{"a", "abc\ndef\n"}}, "abc\ndef\n"},
      {{{"a", "abc"}, {"b", "def\n"}}, "abc\ndef\n"},
      {{{"a", "abc"}, {"b", ""}, {"c", "def"}}, "abc\ndef\n"},
      {{{"a", "abc\r"}, {"b", "def"}}, "abc\rdef\n"},
      {{{"a", "abc\ndef", true}}, "abc\n"},
      {{{"a", "abc\ndef", true}, {"b", "x\n"}}, "abc\nx\n"},
      {{{"a", "no line end", true}, {"b", "x"}}, "x\n"},
  };
  for (const Case& k : cases) {
    for (int64_t maxRead : {0, 2}) {
      for (int64_t length : {1, 3, 4, 7, 4096}) {
        MemoryLogSource source(c.ts, k.files, false, maxRead);
        EXPECT_EQ(ReadSource(&source, length), k.expected) << k.expected << " " << maxRead << " " << length;
      }
    }
  }
}

// Latin-1 converted into UTF-8, with characters falling on every block border.
TEST_F(LogSourceTest, ConversionIntoTheLogCharsetAcrossBlockBorders) {
  MakeProfile({{"convert_log_data_charset", "true"},
               {"convert_log_data_from_charset", "ISO-8859-1"},
               {"convert_log_data_to_charset", "UTF-8"}});
  std::string latin1;
  for (int i = 0; i < 300; i++) latin1 += (i % 5 == 0 ? "\n" : "\xE9" "a\xFC");
  latin1 += "\n";
  std::string expected = Iconv("ISO-8859-1", "UTF-8", latin1);
  for (int64_t maxRead : {0, 1, 7}) {
    for (int64_t length : {1, 2, 3, 16, 17, 31, 64, 1000}) {
      MemoryLogSource source(c.ts, {{"l.log", latin1}}, false, maxRead);
      EXPECT_EQ(ReadSource(&source, length), expected) << maxRead << " " << length;
    }
  }
}

// Into Latin-1 from UTF-8: a two-byte character split between raw chunks keeps both
// bytes; an invalid byte is dropped; an incomplete character at the end of a file is
// dropped without touching the next file.
TEST_F(LogSourceTest, MultibyteCharactersSplitBetweenChunksAreKept) {
  MakeProfile({{"convert_log_data_charset", "true"},
               {"convert_log_data_from_charset", "UTF-8"},
               {"convert_log_data_to_charset", "ISO-8859-1"}});
  std::string utf8;
  for (int i = 0; i < 200; i++) utf8 += (i % 7 == 0 ? "\n" : "x\xC3\xA9");
  utf8 += "\n";
  std::string expected = Iconv("UTF-8", "ISO-8859-1", utf8);
  for (int64_t maxRead : {0, 1, 5}) {
    for (int64_t length : {1, 2, 3, 15, 30, 31, 32, 33, 100}) {
      MemoryLogSource source(c.ts, {{"u.log", utf8}}, false, maxRead);
      EXPECT_EQ(ReadSource(&source, length), expected) << maxRead << " " << length;
    }
  }
  MemoryLogSource broken(c.ts, {{"b.log", "a\xFF" "b\n"}, {"c.log", "ab\xC3"}, {"d.log", "cd\n"}}, false);
  EXPECT_EQ(ReadSource(&broken), "ab\nab\ncd\n");
  // Lines ended between files may need one byte more than the block had room for.
  for (int64_t length : {1, 2, 3, 4, 5}) {
    MemoryLogSource two(c.ts, {{"e.log", "abc"}, {"f.log", "def\n"}}, false);
    EXPECT_EQ(ReadSource(&two, length), "abc\ndef\n") << length;
  }
}

TEST_F(LogSourceTest, AnUnknownCharsetFailsTheConstruction) {
  MakeProfile({{"convert_log_data_charset", "true"},
               {"convert_log_data_from_charset", "NO-SUCH-CHARSET"},
               {"convert_log_data_to_charset", "UTF-8"}});
  std::string text = RaisedText(c.ts, [&] { MemoryLogSource source(c.ts, {}); });
  EXPECT_EQ(text.rfind("Error creating converter to convert log data from charset 'NO-SUCH-CHARSET' to charset "
                       "'UTF-8': ",
                       0),
            0u)
      << text;
  // Without the switch nothing is converted.
  MakeProfile({{"convert_log_data_charset", "false"}, {"convert_log_data_from_charset", "NO-SUCH-CHARSET"}});
  MemoryLogSource plain(c.ts, {{"a", "\xE9\n"}}, false);
  EXPECT_EQ(ReadSource(&plain), "\xE9\n");
}

TEST_F(LogSourceTest, ProgressStepsAreNamedByPartNumber) {
  ProgressMeter meter;
  c.ts->progressMeter = &meter;
  MemoryLogSource numbered(c.ts, {{"a", "x\n"}}, false);
  numbered.part_number = 2;
  numbered.Open();
  numbered.Close();
  numbered.Close();  // a second Close does nothing
  MemoryLogSource single(c.ts, {{"a", "xy\n"}}, false);
  single.Open();
  single.Close();
  EXPECT_EQ(RecordedServices::Steps(),
            (std::vector<std::string>{"start reading_log_data__part_2 2", "finish reading_log_data__part_2",
                                      "start reading_log_data 3", "finish reading_log_data"}));
  EXPECT_EQ(numbered.closes, 1);
  // No steps during a quiet read, with no_progress, or outside a task.
  RecordedServices::Steps().clear();
  RecordedServices::Quiet() = true;
  single.Open();
  single.Close();
  RecordedServices::Quiet() = false;
  single.no_progress = true;
  single.Open();
  single.Close();
  single.no_progress = false;
  c.ts->progressMeter = nullptr;
  single.Open();
  single.Close();
  EXPECT_TRUE(RecordedServices::Steps().empty());
}

namespace {
class CountingFeeder : public ParsingServerFeeder {
 public:
  void FlushPendingData(ThreadStruct*) override { flushes++; }
  int flushes = 0;
};
}  // namespace

// Each new file is announced: volatile.processing_log_filename, the read state's file
// name, the log-reading loop's notice, and the parsing-server feeder's pending block is
// handed on.
TEST_F(LogSourceTest, NewFilesAreAnnounced) {
  CountingFeeder feeder;
  c.ts->parsingServerFeeder = &feeder;
  c.gs->volatileRoot = new_ConfigNode_named(c.ts, nullptr, "volatile");
  MemoryLogSource source(c.ts, {{"first.log", "1\n"}, {"second.log", "2\n"}}, false);
  EXPECT_EQ(ReadSource(&source), "1\n2\n");
  EXPECT_EQ(RecordedServices::NewFiles(), (std::vector<std::string>{"first.log", "second.log"}));
  EXPECT_EQ(feeder.flushes, 2);
  EXPECT_STREQ(config_get_string(c.ts, c.gs->volatileRoot, "processing_log_filename"), "second.log");
  EXPECT_STREQ(source.read_state.log_filename.text, "second.log");
  c.ts->parsingServerFeeder = nullptr;
  delete_ConfigNode(c.ts, c.gs->volatileRoot);
  c.gs->volatileRoot = nullptr;
}
