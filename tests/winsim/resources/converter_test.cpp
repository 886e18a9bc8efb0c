// The resource converter refuses what it cannot convert: a broken script or message file
// stops the build with the file and line of the fault.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// What one converter run left behind. Status stays -1 when the pipe could not be opened or the
// process did not exit by itself, so it can't be taken for the converter's own 0 or 1.
struct Outcome {
    int Status = -1;
    std::string Output;
};

class ConverterTest : public testing::Test {
protected:
    void SetUp() override {
        const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
        // Test name and process id together keep tests that run at the same time out of each
        // other's folders.
        dir_ = std::filesystem::path(testing::TempDir()) /
               (std::string("winsim_rc_") + test->name() + "_" + std::to_string(getpid()));
        // A process id can come round again, so files left by an earlier, interrupted run are
        // removed first.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Binary mode keeps line ends and odd bytes, such as the lone \xC3 of the UTF-8 case, as
    // given. The stream is a temporary, closed at the end of its statement, so the file is
    // complete before Convert starts the converter.
    std::filesystem::path Write(const std::string &name, const std::string &text) {
        std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    Outcome Convert(const std::string &arguments) {
        // Built by appending: GCC 12 warns falsely inside an optimised literal + string + literal.
        std::string command = "'";
        command.append(WINSIM_RC).append("' ").append(arguments).append(" --output '");
        command.append((dir_ / "out.cpp").string()).append("' 2>&1");
        Outcome run;
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return run;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr)
            run.Output += buffer;
        int status = pclose(pipe);
        run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    std::filesystem::path dir_;
};

// One faulty input with the place and text of the error it must give. Where is relative to the
// test's folder and may name a file other than the converted one, as with "ids.h:3".
struct Case {
    const char *Name;
    std::vector<std::pair<const char *, const char *>> Files; // the first is converted
    const char *Where;                                        // "file:line"
    const char *Message;
};

TEST_F(ConverterTest, BrokenScriptsFailWithFileAndLine) {
    const Case cases[] = {
        {"unknown control",
         {{"bad.rc", "#include <windows.h>\n"
                     "100 DIALOGEX 0, 0, 10, 10\n"
                     "BEGIN\n"
                     "    LTEXT \"a\", 1, 0, 0, 5, 5\n"
                     "    SLIDER \"b\", 2, 0, 0, 5, 5\n"
                     "END\n"}},
         "bad.rc:5",
         "unknown control statement 'SLIDER'"},
        {"missing string",
         {{"bad.rc", "STRINGTABLE\nBEGIN\n    1 \"one\"\n    2 3\nEND\n"}},
         "bad.rc:4",
         "expected a string"},
        {"unterminated string",
         {{"bad.rc", "STRINGTABLE\n{\n    1 \"one\n}\n"}},
         "bad.rc:3",
         "missing closing quote"},
        {"style without the system header",
         {{"bad.rc", "100 DIALOGEX 0, 0, 1, 1\nSTYLE WS_POPUP\nBEGIN\nEND\n"}},
         "bad.rc:2",
         "undefined symbol 'WS_POPUP'"},
        {"conditional left open",
         {{"bad.rc", "// resources\n#ifdef DEBUG_BUILD\n1 RCDATA BEGIN 1 END\n"}},
         "bad.rc:2",
         "#endif missing"},
        {"fault in the included header",
         {{"bad.rc", "#include \"ids.h\"\nSTRINGTABLE BEGIN IDS_A \"a\" END\n"},
          {"ids.h", "// ids\n#define IDS_A 1\n#bogus 2\n"}},
         "ids.h:3",
         "unknown preprocessor directive #bogus"},
        {"malformed UTF-8",
         {{"bad.rc", "STRINGTABLE\nBEGIN\n    1 \"caf\xC3\"\nEND\n"}},
         "bad.rc:3",
         "the text is not well-formed UTF-8"},
        {"missing icon file",
         {{"bad.rc", "\n1 ICON \"nothere.ico\"\n"}},
         "bad.rc:2",
         "cannot find file 'nothere.ico'"},
        {"not an icon",
         {{"bad.rc", "1 ICON \"fake.ico\"\n"}, {"fake.ico", "just text"}},
         "bad.rc:1",
         "is not an icon file"},
        {"other code page",
         {{"bad.rc", "#pragma code_page(932)\n"}},
         "bad.rc:1",
         "code page '932' is not supported"},
        {"old dialog form",
         {{"bad.rc", "\n\n100 DIALOG 0, 0, 10, 10\nBEGIN\nEND\n"}},
         "bad.rc:3",
         "DIALOG is not supported"},
        {"string defined twice",
         {{"bad.rc", "STRINGTABLE\nBEGIN\n    7 \"a\"\n    7 \"b\"\nEND\n"}},
         "bad.rc:4",
         "string 7 is defined twice"},
        {"empty popup",
         {{"bad.rc", "1 MENU\nBEGIN\n    POPUP \"x\"\n    BEGIN\n    END\nEND\n"}},
         "bad.rc:3",
         "a POPUP needs at least one item"},
    };
    for (const Case &c : cases) {
        std::filesystem::path script;
        // The files must all be on the disk before the converter runs, as the script may include
        // the later ones. Only the first path is kept as the script.
        for (const auto &[name, text] : c.Files) {
            std::filesystem::path p = Write(name, text);
            if (script.empty())
                script = p;
        }
        Outcome run = Convert("--rc '" + script.string() + "'");
        EXPECT_EQ(run.Status, 1) << c.Name << ": " << run.Output;
        // Joining the folder in front gives the full path, so "bad.rc:5" is looked for as that
        // path followed by ":5: error: ". A message that gave only the bare file name would not
        // match.
        std::string expected = (dir_ / c.Where).string() + ": error: ";
        EXPECT_NE(run.Output.find(expected), std::string::npos)
            << c.Name << ": wanted " << expected << ", got " << run.Output;
        EXPECT_NE(run.Output.find(c.Message), std::string::npos) << c.Name << ": " << run.Output;
    }
}

TEST_F(ConverterTest, BrokenMessageFilesFailWithFileAndLine) {
    const Case cases[] = {
        {"text not ended",
         {{"bad.mc", "MessageId=1\nLanguage=English\nHello\n"}},
         "bad.mc:2",
         "not ended by a line holding a single '.'"},
        {"unknown language",
         {{"bad.mc", "MessageId=1\nLanguage=Klingon\nx\n.\n"}},
         "bad.mc:2",
         "unknown language 'Klingon'"},
        {"unknown keyword",
         {{"bad.mc", "MessageId=1\nColour=red\n"}},
         "bad.mc:2",
         "unknown keyword 'COLOUR'"},
        {"severity out of range",
         {{"bad.mc", ";// severities\nSeverityNames=(Bad=7)\n"}},
         "bad.mc:2",
         "'7' is no valid value"},
        {"id defined twice",
         {{"bad.mc", "MessageId=5\nLanguage=English\na\n.\nMessageId=5\nLanguage=English\nb\n.\n"}},
         "bad.mc:5",
         "is defined twice"},
        {"not a keyword line",
         {{"bad.mc", "MessageId=5\nLanguage=English\na\n.\nstray text\n"}},
         "bad.mc:5",
         "expected Keyword=value"},
    };
    for (const Case &c : cases) {
        // Only the first file is written here, so a message case that listed a second one would
        // run without it.
        std::filesystem::path file = Write(c.Files[0].first, c.Files[0].second);
        Outcome run =
            Convert("--mc '" + file.string() + "' --header '" + (dir_ / "ids.h").string() + "'");
        EXPECT_EQ(run.Status, 1) << c.Name << ": " << run.Output;
        std::string expected = (dir_ / c.Where).string() + ": error: ";
        EXPECT_NE(run.Output.find(expected), std::string::npos)
            << c.Name << ": wanted " << expected << ", got " << run.Output;
        EXPECT_NE(run.Output.find(c.Message), std::string::npos) << c.Name << ": " << run.Output;
    }
}

TEST_F(ConverterTest, SoundInputsConvertWithTheirDependencies) {
    Write("ids.h", "#define IDS_A 1\n");
    std::filesystem::path script =
        Write("good.rc", "#include \"ids.h\"\nSTRINGTABLE BEGIN IDS_A \"a\" END\n");
    std::filesystem::path messages = Write("good.mc", "MessageId=1\nLanguage=English\nx\n.\n");
    Outcome run =
        Convert("--rc '" + script.string() + "' --mc '" + messages.string() + "' --header '" +
                (dir_ / "good.h").string() + "' --depfile '" + (dir_ / "good.d").string() + "'");
    EXPECT_EQ(run.Status, 0) << run.Output;
    // Success has to be silent, and as Convert merges both streams a mere warning would fail the
    // test as well.
    EXPECT_EQ(run.Output, "");
    std::ifstream depfile(dir_ / "good.d");
    std::string deps((std::istreambuf_iterator<char>(depfile)), std::istreambuf_iterator<char>());
    // ids.h was not on the command line: it can be in the list only because the converter recorded
    // the include. A build needs that entry to convert again when the header changes.
    for (const char *name : {"ids.h", "good.rc", "good.mc"})
        EXPECT_NE(deps.find((dir_ / name).string()), std::string::npos) << name << ": " << deps;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "out.cpp"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "good.h"));
}

} // namespace
