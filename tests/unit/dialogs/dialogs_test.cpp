/*
 * Checks the wording and arguments of the launcher's dialogs in two ways. AppleScript statements
 * are compared as plain strings and never run, while the zenity path really starts a program: none
 * is found in an empty PATH folder, or a recording script stands in for it. The tests that change
 * environment variables share a fixture which saves and restores them, because the variables
 * belong to the whole process and would carry over into later tests.
 */
#include "dialogs/dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "temp_dir.h"

namespace launcher {
namespace {

using test::TempDir;

TEST(AppleScript, QuotingAndStyleWords) {
  struct Case {
    std::string text, quoted;
  };
  // Quoted text includes its outer quotes, so empty text still gives a pair of them. Backslashes
  // and double quotes each gain a backslash, line breaks become the two characters \n, and Turkish
  // letters pass through unchanged.
  const Case cases[] = {
      {"İstemci zaten çalışıyor!", "\"İstemci zaten çalışıyor!\""},
      {"a\nb", "\"a\\nb\""},
      {"a\r\nb", "\"a\\nb\""},  // CR LF shows as one line break
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Oyun", "\"C:\\\\Oyun\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(applescript_quote(c.text), c.quoted) << c.text;

  EXPECT_EQ(alert_kind_word(ALERT_CRITICAL), "critical");
  EXPECT_EQ(alert_kind_word(ALERT_WARNING), "warning");
  EXPECT_EQ(alert_kind_word(ALERT_INFORMATIONAL), "informational");
  // The kind need not equal a named constant: 0x31 still reads as a warning and 20 (0x14) as
  // critical, while 0 gives informational.
  EXPECT_EQ(alert_kind_word(0x31), "warning");
  EXPECT_EQ(alert_kind_word(20), "critical");
  EXPECT_EQ(alert_kind_word(0), "informational");
}

TEST(AppleScript, AlertAndQuestionStatements) {
  // The function takes the text before the title, but the title comes first in the statement, as
  // the alert's main line.
  EXPECT_EQ(alert_statement("İstemci zaten çalışıyor!", "Uyarı", ALERT_WARNING),
            "display alert \"Uyarı\" message \"İstemci zaten çalışıyor!\" as warning buttons {\"Tamam\"} "
            "default button \"Tamam\"");
  EXPECT_EQ(question_statement("Bazı dosyalar güncellenemedi.\n\nHata logunu görmek ister misiniz?",
                               "Güncelleme Başarısız", ALERT_WARNING),
            "display alert \"Güncelleme Başarısız\" message \"Bazı dosyalar güncellenemedi.\\n\\nHata logunu "
            "görmek ister misiniz?\" as warning buttons {\"Hayır\", \"Evet\"} default button \"Evet\"");
}

class Environment : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LANG", "DISPLAY", "WAYLAND_DISPLAY", "PATH"}) {
      const char* v = std::getenv(name);
      // A missing variable is kept apart from an empty one. The value is copied because a later
      // setenv may invalidate the pointer getenv returned.
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      // A variable that was not set is removed again; setting it to an empty string would leave a
      // different environment behind.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Environment, DecimalSeparatorFollowsLang) {
  struct Case {
    const char* lang;  // nullptr: not set
    const char* separator;
  };
  // Unset and empty both count as Turkish, and the case of the letters does not matter. German
  // expects a point although it is written with a comma, so the separator cannot simply be taken
  // from the system's locale data.
  const Case cases[] = {{"tr_TR.UTF-8", ","}, {nullptr, ","},       {"", ","},
                        {"TR_tr", ","},       {"en_US.UTF-8", "."}, {"de_DE.UTF-8", "."}};
  for (const auto& c : cases) {
    if (c.lang)
      ::setenv("LANG", c.lang, 1);
    else
      ::unsetenv("LANG");
    EXPECT_EQ(decimal_separator(), c.separator) << (c.lang ? c.lang : "(unset)");
  }
}

// What cannot be shown is said on standard error, with its title; a question takes its default.
TEST_F(Environment, WithoutADialogProgramMessagesGoToStandardErrorAndQuestionsAnswerEvet) {
  // With this folder as the whole PATH, a zenity installed on the machine cannot be found.
  TempDir empty;
  struct Case {
    const char* display;  // nullptr: no display
    const char* what;
  };
  const Case cases[] = {{nullptr, "no display"}, {":99", "a display but no zenity"}};
  for (const auto& c : cases) {
    ::unsetenv("WAYLAND_DISPLAY");
    if (c.display)
      ::setenv("DISPLAY", c.display, 1);
    else
      ::unsetenv("DISPLAY");
    ::setenv("PATH", empty.path().c_str(), 1);

    // Capturing covers both calls, so the comparison also checks their order and that nothing else
    // is printed.
    testing::internal::CaptureStderr();
    show_alert("Oyun başlatılamadı.\r\nDosya eksik.", "Hata", ALERT_CRITICAL);
    const bool answer =
        ask_yes_no("Uygulamayı şimdi güncellemek ister misiniz?", "Güncelleme Mevcut", ALERT_INFORMATIONAL);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer) << c.what;
    // CR LF from the alert text comes out as one line break. The question ends with the answer
    // that was assumed, [Evet], matching the true result.
    EXPECT_EQ(printed,
              "Hata: Oyun başlatılamadı.\nDosya eksik.\n"
              "Güncelleme Mevcut: Uygulamayı şimdi güncellemek ister misiniz? [Evet]\n")
        << c.what;
  }
}

TEST_F(Environment, TheDialogProgramGetsTheTitleTextButtonsAndItsAnswerCounts) {
  TempDir tmp;
  // The script appends to this file, so one comparison at the end covers the number, order and
  // arguments of the three calls.
  const auto log = tmp / "calls.txt";
  // The script names its shell by full path and needs only shell builtins, because PATH is about
  // to hold nothing but this folder.
  const auto script = tmp / "zenity";
  // Records every argument on its own line and answers as told by ANSWER (0 = OK = "Evet").
  test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                               "'; done\necho --- >> '" + log.string() + "'\nexit \"${ANSWER:-0}\"\n");
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("PATH", tmp.path().c_str(), 1);

  show_alert("Oyun başlatılamadı.\r\n\r\nx", "Hata", ALERT_CRITICAL);
  ::setenv("ANSWER", "0", 1);
  EXPECT_TRUE(ask_yes_no("Dosyayı açmak ister misiniz?", "Hata Logu", ALERT_INFORMATIONAL));
  ::setenv("ANSWER", "1", 1);
  // Exit status 1 is the cancel button, labelled Hayır, so the answer is false.
  EXPECT_FALSE(ask_yes_no("Dosyayı açmak ister misiniz?", "Hata Logu", ALERT_INFORMATIONAL));
  ::unsetenv("ANSWER");

  // Line breaks inside an argument spread it over several lines of the log, as with the first
  // text. The two questions are recorded alike because ANSWER changes only the exit status.
  EXPECT_EQ(test::read_file(log),
            "--error\n--no-markup\n--title=Hata\n--text=Oyun başlatılamadı.\n\nx\n--ok-label=Tamam\n---\n"
            "--question\n--no-markup\n--icon-name=dialog-information\n--title=Hata Logu\n"
            "--text=Dosyayı açmak ister misiniz?\n--ok-label=Evet\n--cancel-label=Hayır\n---\n"
            "--question\n--no-markup\n--icon-name=dialog-information\n--title=Hata Logu\n"
            "--text=Dosyayı açmak ister misiniz?\n--ok-label=Evet\n--cancel-label=Hayır\n---\n");
}

}  // namespace
}  // namespace launcher
