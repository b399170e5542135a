#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "asl/asl.h"
#include "asl/asl_testing.h"
#include "asl/requester_driver.h"
#include "dos/dos.h"
#include "entry/libraries.h"
#include "exec/resident.h"
#include "ui/requesters.h"

namespace quillobrandex {
namespace {

using asl_test::Answer;
using asl_test::Cancel;
using asl_test::Choose;
using asl_test::RequesterDriver;

constexpr const char* kArchivePattern = "#?.(zip|ods|odt|odg|rar|lha|lzx)";

std::vector<std::string> trace;

void Record(CONST_STRPTR line)
{
    trace.emplace_back(line);
}

std::string Text(const QString& s)
{
    return QFile::encodeName(s).toStdString();
}

void Touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << Text(path);
}

class Requesters : public ::testing::Test {
protected:
    static void SetUpTestSuite() { asl_test::EnsureApplication(); }

    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        root_ = QDir::cleanPath(dir_.path());
        // The working texts hold 99 characters; the paths built below need
        // room beside the temporary directory's own name.
        if (root_.size() > 40)
            GTEST_SKIP() << "temporary directory path too long: " << Text(root_);

        savedCurrent_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(root_));
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(QDir(root_).mkdir("run"));
        QFile::setPermissions(root_ + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root_ + "/run"));
        ram_ = QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(ResolvePath("Ram:"))));
        ASSERT_TRUE(ram_.startsWith(root_ + "/run/")) << Text(ram_);

        ResetResidentLibraries();
        trace.clear();
        SetLibraryTrace(Record);
    }

    void TearDown() override
    {
        SetLibraryTrace(nullptr);
        ResetResidentLibraries();
        if (!savedCurrent_.isEmpty())
            QDir::setCurrent(savedCurrent_);
        qputenv("XDG_RUNTIME_DIR", savedRuntime_);

        // Whichever way a call ended, nothing of it is left open.
        EXPECT_EQ(AslBase, nullptr);
        EXPECT_EQ(AslTestLiveRequests(), 0);
        int opened = 0;
        int closed = 0;
        for (const std::string& line : trace) {
            opened += line == "open asl.library 40 ok";
            closed += line == "close asl.library";
        }
        EXPECT_EQ(opened, closed);
    }

    // One requester call answered by `answer`.
    LONG Ask(bool drawer, const char* initialDrawer, Answer answer, LONG saveMode = -1)
    {
        driver_.emplace(std::move(answer));
        const LONG result = drawer ? ChooseDrawer("Unpack dir...", saveMode < 0 ? 1 : saveMode, "", initialDrawer)
                                   : ChooseFile("Open archive...", saveMode < 0 ? 0 : saveMode, kArchivePattern,
                                                initialDrawer);
        EXPECT_TRUE(driver_->trouble().isEmpty()) << Text(driver_->trouble());
        return result;
    }

    QTemporaryDir dir_;
    QString root_;
    QString ram_;
    QString savedCurrent_;
    QByteArray savedRuntime_;
    std::optional<RequesterDriver> driver_;
};

TEST_F(Requesters, ChooseFileAsksWithItsTagsInOrder)
{
    const std::string root = Text(root_);
    const char* title = "Open archive...";
    driver_.emplace(Cancel());
    EXPECT_EQ(ChooseFile(title, 0, kArchivePattern, root.c_str()), 0);

    const std::vector<TagItem> tags = AslTestLastAllocationTags();
    ASSERT_EQ(tags.size(), 8u);
    const Tag order[] = {ASLFR_TitleText, ASLFR_PositiveText, ASLFR_NegativeText, ASLFR_InitialFile,
                         ASLFR_InitialDrawer, ASLFR_DoSaveMode, ASLFR_DoPatterns, ASLFR_InitialPattern};
    for (std::size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(tags[i].ti_Tag, order[i]) << "item " << i;
    auto text = [&](std::size_t i) { return reinterpret_cast<const char*>(tags[i].ti_Data); };
    EXPECT_EQ(text(0), title);
    EXPECT_STREQ(text(1), "OK");
    EXPECT_STREQ(text(2), "Cancel");
    EXPECT_STREQ(text(3), "");
    EXPECT_EQ(text(4), root.c_str());
    EXPECT_EQ(tags[5].ti_Data, 0u);
    EXPECT_EQ(tags[6].ti_Data, static_cast<IPTR>(TRUE));
    EXPECT_EQ(text(7), kArchivePattern);

    const asl_test::Shown& shown = driver_->shown();
    EXPECT_EQ(shown.title, "Open archive...");
    EXPECT_EQ(shown.acceptLabel, "OK");
    EXPECT_EQ(shown.rejectLabel, "Cancel");
    EXPECT_EQ(shown.directory, root_);
    EXPECT_EQ(shown.fileMode, QFileDialog::ExistingFile);
    EXPECT_EQ(shown.acceptMode, QFileDialog::AcceptOpen);
    EXPECT_TRUE(shown.hasPatternField);
    EXPECT_EQ(shown.pattern, kArchivePattern);
    EXPECT_EQ(trace, (std::vector<std::string>{"open asl.library 40 ok", "close asl.library"}));
}

TEST_F(Requesters, ChooseDrawerAddsDrawersOnly)
{
    driver_.emplace(Cancel());
    EXPECT_EQ(ChooseDrawer("Unpack dir...", 1, "", "ram:"), 0);

    const std::vector<TagItem> tags = AslTestLastAllocationTags();
    ASSERT_EQ(tags.size(), 9u);
    const Tag order[] = {ASLFR_TitleText, ASLFR_PositiveText, ASLFR_NegativeText, ASLFR_InitialFile,
                         ASLFR_InitialDrawer, ASLFR_DoSaveMode, ASLFR_DrawersOnly, ASLFR_DoPatterns,
                         ASLFR_InitialPattern};
    for (std::size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(tags[i].ti_Tag, order[i]) << "item " << i;
    EXPECT_EQ(tags[5].ti_Data, 1u);
    EXPECT_EQ(tags[6].ti_Data, static_cast<IPTR>(TRUE));

    const asl_test::Shown& shown = driver_->shown();
    EXPECT_EQ(shown.title, "Unpack dir...");
    EXPECT_TRUE(shown.buttonTexts.contains("OK"));
    EXPECT_TRUE(shown.buttonTexts.contains("Cancel"));
    EXPECT_EQ(shown.directory, ram_);
    EXPECT_EQ(shown.fileMode, QFileDialog::Directory);
    EXPECT_TRUE(shown.dirsOnly);
    EXPECT_EQ(shown.acceptMode, QFileDialog::AcceptSave);
    EXPECT_FALSE(shown.hasPatternField);
}

TEST_F(Requesters, JoinsDrawerAndFile)
{
    ASSERT_TRUE(QDir(root_).mkpath("Work:Archives"));
    ASSERT_TRUE(QDir(root_).mkpath("Work:Out"));
    ASSERT_TRUE(QDir(root_).mkpath("out"));
    ASSERT_TRUE(QDir(root_).mkpath("usb:/a"));
    ASSERT_TRUE(QDir(ram_).mkpath("sub"));
    Touch(root_ + "/Work:Archives/pack.lha");
    Touch(root_ + "/pack.lha");
    Touch(root_ + "/usb:/a/pack.lha");
    Touch(ram_ + "/pack.lha");

    const std::string root = Text(root_);
    struct Row {
        bool drawer;
        const char* initialDrawer;
        QString choice;
        std::string expected;
    };
    const Row rows[] = {
        // Drawers given by volume name stay in that form.
        {false, "Work:Archives", root_ + "/Work:Archives/pack.lha", "Work:Archives/pack.lha"},
        {false, "Ram:", ram_ + "/pack.lha", "Ram:pack.lha"},
        {true, "Work:Out", root_ + "/Work:Out", "Work:Out/"},
        {true, "ram:", ram_, "ram:"},
        {true, "Ram:", ram_ + "/sub", "Ram:sub/"},
        // Linux directories.
        {false, root.c_str(), root_ + "/pack.lha", root + "/pack.lha"},
        {true, root.c_str(), root_ + "/out", root + "/out/"},
        // A ":/" inside a Linux path is no volume name and keeps its "/".
        {false, root.c_str(), root_ + "/usb:/a/pack.lha", root + "/usb:/a/pack.lha"},
        {true, root.c_str(), root_ + "/usb:", root + "/usb:/"},
    };
    for (const Row& row : rows) {
        std::memset(ChosenPath, 'x', sizeof ChosenPath - 1);
        EXPECT_EQ(Ask(row.drawer, row.initialDrawer, Choose(row.choice)), 1) << row.expected;
        EXPECT_STREQ(ChosenPath, row.expected.c_str());
    }
}

TEST_F(Requesters, CancelLeavesZeroAndTheNextCallWorks)
{
    Touch(root_ + "/pack.lha");
    const std::string root = Text(root_);
    std::strcpy(ChosenPath, "previous");
    EXPECT_EQ(Ask(false, root.c_str(), Cancel()), 0);
    EXPECT_STREQ(ChosenPath, "0");
    EXPECT_EQ(Ask(false, root.c_str(), Choose(root_ + "/pack.lha")), 1);
    EXPECT_EQ(ChosenPath, root + "/pack.lha");
    EXPECT_EQ(trace, (std::vector<std::string>{"open asl.library 40 ok", "close asl.library",
                                               "open asl.library 40 ok", "close asl.library"}));
}

TEST_F(Requesters, FailedAllocationLeavesMinusOne)
{
    for (bool drawer : {false, true}) {
        std::strcpy(ChosenPath, "previous");
        AslTestFailNextAllocation();
        EXPECT_EQ(Ask(drawer, "ram:", Cancel()), -1);
        EXPECT_FALSE(driver_->opened());
        EXPECT_STREQ(ChosenPath, "-1");
    }
    EXPECT_EQ(trace.size(), 4u);
}

TEST_F(Requesters, WithoutAslVersion40NothingChanges)
{
    for (LONG version : {RESIDENT_ABSENT, LONG{39}}) {
        SetResidentVersion("asl.library", version);
        for (bool drawer : {false, true}) {
            std::strcpy(ChosenPath, "Ram:last.lha");
            trace.clear();
            EXPECT_EQ(Ask(drawer, "ram:", Cancel()), -1);
            EXPECT_FALSE(driver_->opened());
            EXPECT_STREQ(ChosenPath, "Ram:last.lha");
            EXPECT_EQ(trace, (std::vector<std::string>{"open asl.library 40 null"}));
        }
    }
    SetResidentVersion("asl.library", 40);
    EXPECT_EQ(Ask(true, "ram:", Cancel()), 0);
    EXPECT_STREQ(ChosenPath, "0");
}

// Each working text holds 99 characters; a longer choice is refused as a
// failed request rather than cut into another path.
TEST_F(Requesters, RefusesTextsThatDoNotFit)
{
    const QString name94(94, 'f');
    const QString name95(95, 'f');
    const QString name100(100, 'f');
    for (const QString& name : {name94, name95, name100})
        Touch(ram_ + "/" + name);
    // Drawers of 98, 99 and 100 characters.
    auto drawerOf = [&](int length) { return root_ + "/" + QString(length - root_.size() - 1, 'd'); };
    for (int length : {98, 99, 100})
        ASSERT_TRUE(QDir().mkpath(drawerOf(length)));
    const std::string root = Text(root_);

    struct Row {
        bool drawer;
        const char* initialDrawer;
        QString choice;
        LONG result;
        std::string expected;
    };
    const Row rows[] = {
        // "Ram:" + "/" + 94 characters: the joined text fits.
        {false, "Ram:", ram_ + "/" + name94, 1, "Ram:" + Text(name94)},
        // The joined text would take 100 characters.
        {false, "Ram:", ram_ + "/" + name95, -1, "-1"},
        // The file name alone does not fit.
        {false, "Ram:", ram_ + "/" + name100, -1, "-1"},
        {true, root.c_str(), drawerOf(98), 1, Text(drawerOf(98)) + "/"},
        {true, root.c_str(), drawerOf(99), -1, "-1"},
        {true, root.c_str(), drawerOf(100), -1, "-1"},
    };
    for (const Row& row : rows) {
        std::strcpy(ChosenPath, "previous");
        EXPECT_EQ(Ask(row.drawer, row.initialDrawer, Choose(row.choice)), row.result) << Text(row.choice);
        EXPECT_TRUE(driver_->opened());
        EXPECT_EQ(ChosenPath, row.expected);
    }
}

}  // namespace
}  // namespace quillobrandex
