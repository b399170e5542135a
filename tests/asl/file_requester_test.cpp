#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QListView>
#include <QTreeView>
#include <QTemporaryDir>
#include <QLineEdit>

#include <cstdlib>
#include <string>
#include <thread>

#include "asl/asl.h"
#include "asl/asl_testing.h"
#include "asl/requester_driver.h"
#include "dos/dos.h"

namespace {

using asl_test::Cancel;
using asl_test::Choose;
using asl_test::RequesterDriver;

std::string Text(const QString& s)
{
    return QFile::encodeName(s).toStdString();
}

void Touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << Text(path);
}

class FileRequest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { asl_test::EnsureApplication(); }

    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        root_ = QDir::cleanPath(dir_.path());
    }

    void TearDown() override { EXPECT_EQ(AslTestLiveRequests(), 0); }

    QString Path(const QString& name) const { return root_ + "/" + name; }

    QTemporaryDir dir_;
    QString root_;
};

TEST_F(FileRequest, ShowsItsSettingsAndAnswersTheChosenFile)
{
    Touch(Path("pack.lha"));
    const std::string root = Text(root_);
    auto* request = static_cast<FileRequester*>(AllocAslRequestTags(ASL_FileRequest,
        ASLFR_TitleText, "Open archive...", ASLFR_PositiveText, "OK", ASLFR_NegativeText, "Cancel",
        ASLFR_InitialFile, "pack.lha", ASLFR_InitialDrawer, root.c_str(),
        ASLFR_DoPatterns, TRUE, ASLFR_InitialPattern, "#?.lha", TAG_DONE));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(AslTestLiveRequests(), 1);

    RequesterDriver driver(Choose(Path("pack.lha")));
    ASSERT_TRUE(AslRequest(request, nullptr));
    EXPECT_TRUE(driver.trouble().isEmpty()) << Text(driver.trouble());
    const asl_test::Shown& shown = driver.shown();
    EXPECT_EQ(shown.title, "Open archive...");
    EXPECT_EQ(shown.acceptLabel, "OK");
    EXPECT_EQ(shown.rejectLabel, "Cancel");
    EXPECT_TRUE(shown.buttonTexts.contains("OK")) << Text(shown.buttonTexts.join(','));
    EXPECT_TRUE(shown.buttonTexts.contains("Cancel"));
    EXPECT_EQ(shown.fileMode, QFileDialog::ExistingFile);
    EXPECT_EQ(shown.acceptMode, QFileDialog::AcceptOpen);
    EXPECT_EQ(shown.directory, root_);
    EXPECT_EQ(shown.fileName, "pack.lha");
    EXPECT_TRUE(shown.hasPatternField);
    EXPECT_EQ(shown.pattern, "#?.lha");

    EXPECT_STREQ(request->fr_Drawer, root.c_str());
    EXPECT_STREQ(request->fr_File, "pack.lha");
    EXPECT_STREQ(request->fr_Pattern, "#?.lha");
    FreeAslRequest(request);
}

TEST_F(FileRequest, CancelAnswersFalseAndKeepsTheTexts)
{
    const std::string root = Text(root_);
    auto* request = static_cast<FileRequester*>(AllocAslRequestTags(ASL_FileRequest,
        ASLFR_TitleText, "First", ASLFR_InitialFile, "x.zip", ASLFR_InitialDrawer, root.c_str(), TAG_DONE));
    ASSERT_NE(request, nullptr);
    {
        // Tags given to AslRequest change that one showing.
        RequesterDriver driver(Cancel());
        EXPECT_FALSE(AslRequestTags(request, ASLFR_TitleText, "Second", TAG_DONE));
        EXPECT_TRUE(driver.opened());
        EXPECT_EQ(driver.shown().title, "Second");
        EXPECT_FALSE(driver.shown().hasPatternField);
    }
    EXPECT_STREQ(request->fr_File, "x.zip");
    EXPECT_STREQ(request->fr_Drawer, root.c_str());
    {
        RequesterDriver driver(Cancel());
        EXPECT_FALSE(AslRequest(request, nullptr));
        EXPECT_EQ(driver.shown().title, "First");
    }
    FreeAslRequest(request);
}

TEST_F(FileRequest, SaveModeTakesANewName)
{
    const std::string root = Text(root_);
    APTR request = AllocAslRequestTags(ASL_FileRequest, ASLFR_InitialDrawer, root.c_str(), ASLFR_DoSaveMode, TRUE,
                                       TAG_DONE);
    ASSERT_NE(request, nullptr);
    RequesterDriver driver(Choose(Path("new.zip")));
    ASSERT_TRUE(AslRequest(request, nullptr));
    EXPECT_TRUE(driver.trouble().isEmpty()) << Text(driver.trouble());
    EXPECT_EQ(driver.shown().acceptMode, QFileDialog::AcceptSave);
    EXPECT_EQ(driver.shown().fileMode, QFileDialog::AnyFile);
    // Not given: the requester's own button texts.
    EXPECT_EQ(driver.shown().acceptLabel, "OK");
    EXPECT_EQ(driver.shown().rejectLabel, "Cancel");
    EXPECT_STREQ(static_cast<FileRequester*>(request)->fr_File, "new.zip");
    EXPECT_STREQ(static_cast<FileRequester*>(request)->fr_Drawer, root.c_str());
    FreeAslRequest(request);
}

TEST_F(FileRequest, DrawersOnlyAnswersADrawerAndNoFile)
{
    ASSERT_TRUE(QDir(root_).mkpath("out/inner"));
    const std::string root = Text(root_);
    APTR request = AllocAslRequestTags(ASL_FileRequest, ASLFR_InitialDrawer, root.c_str(), ASLFR_DoSaveMode, TRUE,
                                       ASLFR_DrawersOnly, TRUE, ASLFR_DoPatterns, TRUE, ASLFR_InitialPattern, "",
                                       TAG_DONE);
    ASSERT_NE(request, nullptr);
    RequesterDriver driver(Choose(Path("out/inner")));
    ASSERT_TRUE(AslRequest(request, nullptr));
    EXPECT_TRUE(driver.trouble().isEmpty()) << Text(driver.trouble());
    EXPECT_EQ(driver.shown().fileMode, QFileDialog::Directory);
    EXPECT_TRUE(driver.shown().dirsOnly);
    EXPECT_FALSE(driver.shown().hasPatternField);
    EXPECT_STREQ(static_cast<FileRequester*>(request)->fr_Drawer, Text(Path("out/inner")).c_str());
    EXPECT_STREQ(static_cast<FileRequester*>(request)->fr_File, "");
    FreeAslRequest(request);
}

// A request that starts in a volume answers in the volume's terms while the
// choice stays inside it, and with the Linux path once it leaves.
TEST_F(FileRequest, VolumeDrawerResolvesAndAnswersInVolumeForm)
{
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(QDir(root_).mkpath("runtime"));
    QFile::setPermissions(Path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Path("runtime")));
    const QString ram = QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(ResolvePath("Ram:"))));
    ASSERT_TRUE(ram.startsWith(Path("runtime"))) << Text(ram);
    ASSERT_TRUE(QDir(ram).mkpath("sub"));
    Touch(ram + "/pack.lha");
    Touch(ram + "/sub/deep.lha");
    Touch(Path("outside.lha"));

    struct Case {
        const char* drawer;
        QString choice;
        std::string answeredDrawer;
        const char* answeredFile;
    };
    const Case cases[] = {
        {"Ram:", ram + "/pack.lha", "Ram:", "pack.lha"},
        {"ram:", ram + "/sub/deep.lha", "ram:sub", "deep.lha"},
        {"RAM:sub", ram + "/sub/deep.lha", "RAM:sub", "deep.lha"},
        {"Ram:", Path("outside.lha"), Text(root_), "outside.lha"},
    };
    for (const Case& c : cases) {
        APTR request = AllocAslRequestTags(ASL_FileRequest, ASLFR_InitialDrawer, c.drawer, TAG_DONE);
        ASSERT_NE(request, nullptr);
        RequesterDriver driver(Choose(c.choice));
        EXPECT_TRUE(AslRequest(request, nullptr)) << c.drawer;
        EXPECT_EQ(driver.shown().directory, QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(
                                                ResolvePath(c.drawer)))));
        EXPECT_EQ(static_cast<FileRequester*>(request)->fr_Drawer, c.answeredDrawer) << c.drawer;
        EXPECT_STREQ(static_cast<FileRequester*>(request)->fr_File, c.answeredFile) << c.drawer;
        FreeAslRequest(request);
    }
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

// Points an environment variable elsewhere while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : name_(name), saved_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, QFile::encodeName(value));
    }
    ~ScopedEnv()
    {
        if (had_)
            qputenv(name_, saved_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    QByteArray saved_;
    bool had_;
};

// Linux paths are long: a choice in the user's own folders is answered by
// volume name, so that a drawer deep in the home folder fits a requester's
// 99 characters.
TEST_F(FileRequest, AnswersTheShortestFormOfTheChoice)
{
    ScopedEnv home("HOME", Path("home"));
    ScopedEnv config("XDG_CONFIG_HOME", Path("config"));
    const QString deep = Path("home/projects/" + QString(90, QLatin1Char('d')));
    ASSERT_TRUE(QDir().mkpath(deep));
    ASSERT_TRUE(QDir().mkpath(Path("home/Downloads/x")));
    ASSERT_TRUE(QDir().mkpath(Path("elsewhere")));
    Touch(Path("home/Downloads/pack.zip"));
    ASSERT_GT(Text(deep).size(), 99u);

    struct Case {
        bool drawersOnly;
        QString choice;
        std::string drawer;
        const char* file;
    };
    const Case cases[] = {
        {true, deep, "Home:projects/" + std::string(90, 'd'), ""},
        {true, Path("home/Downloads/x"), "Downloads:x", ""},
        {true, Path("home"), "Home:", ""},
        {true, Path("elsewhere"), Text(Path("elsewhere")), ""},
        {false, Path("home/Downloads/pack.zip"), "Downloads:", "pack.zip"},
    };
    const std::string root = Text(root_);
    for (const Case& c : cases) {
        APTR request = AllocAslRequestTags(ASL_FileRequest, ASLFR_InitialDrawer, root.c_str(), ASLFR_DrawersOnly,
                                           c.drawersOnly, TAG_DONE);
        ASSERT_NE(request, nullptr);
        RequesterDriver driver(Choose(c.choice));
        EXPECT_TRUE(AslRequest(request, nullptr)) << Text(c.choice);
        EXPECT_EQ(static_cast<FileRequester*>(request)->fr_Drawer, c.drawer);
        EXPECT_STREQ(static_cast<FileRequester*>(request)->fr_File, c.file);
        FreeAslRequest(request);
    }
}

// What the file list of a requester showed.
struct Columns {
    int needed = 0;    // the widths that its headers ask for, together
    int shown = 0;     // the widths it gave them
    int viewport = 0;  // the room there is for them
    bool cut = false;  // a column narrower than its header
};

Columns ColumnsOf(QFileDialog& dialog)
{
    Columns c;
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!tree)
        return c;
    // The layout settles once the events of the showing are handled.
    asl_test::WaitFor([&] { return tree->viewport()->width() < dialog.width(); });
    c.viewport = tree->viewport()->width();
    QHeaderView* header = tree->header();
    for (int i = 0; i < header->count(); ++i) {
        if (header->isSectionHidden(i))
            continue;
        c.needed += header->sectionSizeHint(i);
        c.shown += header->sectionSize(i);
        c.cut = c.cut || header->sectionSize(i) < header->sectionSizeHint(i);
    }
    return c;
}

// A requester opens wide enough for its columns and at the size the user
// left it last time; what Qt keeps of its dialog stays in our own store.
TEST_F(FileRequest, OpensWideEnoughForItsColumnsAndRemembersItsSize)
{
    ASSERT_TRUE(QDir(root_).mkpath("runtime"));
    QFile::setPermissions(Path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ScopedEnv runtime("XDG_RUNTIME_DIR", Path("runtime"));
    ScopedEnv config("XDG_CONFIG_HOME", Path("config"));
    for (int i = 0; i < 40; ++i)
        Touch(Path(QStringLiteral("archive-with-a-long-name-%1.zip").arg(i)));
    const std::string root = Text(root_);

    QSize left;
    Columns first;
    {
        APTR request = AllocAslRequestTags(ASL_FileRequest, ASLFR_TitleText, "Open archive...",
                                           ASLFR_InitialDrawer, root.c_str(), TAG_DONE);
        RequesterDriver driver([&](QFileDialog& dialog) {
            first = ColumnsOf(dialog);
            left = dialog.size() - QSize(31, 17);
            dialog.resize(left);
            dialog.reject();
        });
        EXPECT_FALSE(AslRequest(request, nullptr));
        FreeAslRequest(request);
    }
    EXPECT_GT(first.needed, 0);
    EXPECT_FALSE(first.cut) << "a column narrower than its header";
    EXPECT_LE(first.shown, first.viewport) << "the columns do not fit side by side";

    QSize reopened;
    {
        APTR request = AllocAslRequestTags(ASL_FileRequest, ASLFR_TitleText, "Open archive...",
                                           ASLFR_InitialDrawer, root.c_str(), TAG_DONE);
        RequesterDriver driver([&](QFileDialog& dialog) {
            reopened = dialog.size();
            dialog.reject();
        });
        EXPECT_FALSE(AslRequest(request, nullptr));
        FreeAslRequest(request);
    }
    EXPECT_EQ(reopened, left);

    EXPECT_FALSE(QFile::exists(Path("config/QtProject.conf"))) << "Qt's dialog state in the user's configuration";
    EXPECT_TRUE(QFile::exists(Path("config/quillobrandex/envarc/asl/QtProject.conf")));
}

TEST_F(FileRequest, PatternFieldFiltersTheFilesShown)
{
    for (const char* name : {"a.zip", "b.txt", "C.LHA"})
        Touch(Path(name));
    ASSERT_TRUE(QDir(root_).mkdir("sub.txt.d"));
    const std::string root = Text(root_);
    APTR request = AllocAslRequestTags(ASL_FileRequest, ASLFR_InitialDrawer, root.c_str(), ASLFR_DoPatterns, TRUE,
                                       ASLFR_InitialPattern, "#?.(zip|lha)", TAG_DONE);
    ASSERT_NE(request, nullptr);

    QStringList firstShown;
    QStringList thenShown;
    RequesterDriver driver([&](QFileDialog& dialog) {
        auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
        auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("aslPatternField"));
        if (!list || !field) {
            dialog.reject();
            return;
        }
        auto names = [list] {
            QStringList out;
            const QAbstractItemModel* model = list->model();
            for (int row = 0; row < model->rowCount(list->rootIndex()); ++row)
                out << model->index(row, 0, list->rootIndex()).data().toString();
            out.sort();
            return out;
        };
        // The directory is read in the background: wait for it.
        asl_test::WaitFor([&] { return names().size() == 3; });
        firstShown = names();
        field->setText(QStringLiteral("#?.txt"));
        asl_test::WaitFor([&] { return names().size() == 2; });
        thenShown = names();
        dialog.reject();
    });
    EXPECT_FALSE(AslRequest(request, nullptr));
    EXPECT_EQ(firstShown, (QStringList{"C.LHA", "a.zip", "sub.txt.d"}));
    EXPECT_EQ(thenShown, (QStringList{"b.txt", "sub.txt.d"}));
    FreeAslRequest(request);
}

TEST_F(FileRequest, HandlesAndFailures)
{
    EXPECT_EQ(AllocAslRequest(1, nullptr), nullptr);  // not a file request
    AslTestFailNextAllocation();
    EXPECT_EQ(AllocAslRequestTags(ASL_FileRequest, ASLFR_TitleText, "x", TAG_DONE), nullptr);
    EXPECT_EQ(AslTestLiveRequests(), 0);

    APTR request = AllocAslRequest(ASL_FileRequest, nullptr);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(AslTestLiveRequests(), 1);
    FileRequester foreign{};
    EXPECT_FALSE(AslRequest(&foreign, nullptr));
    EXPECT_FALSE(AslRequest(nullptr, nullptr));
    FreeAslRequest(&foreign);
    FreeAslRequest(nullptr);
    EXPECT_EQ(AslTestLiveRequests(), 1);
    FreeAslRequest(request);
    EXPECT_EQ(AslTestLiveRequests(), 0);
}

TEST(FileRequestLastTags, RecordsTheWalkedList)
{
    TagItem more[] = {{ASLFR_DoPatterns, TRUE}, {TAG_DONE, 0}};
    TagItem tags[] = {{ASLFR_TitleText, 0}, {TAG_IGNORE, 5}, {ASLFR_DoSaveMode, 1}, {TAG_MORE, reinterpret_cast<IPTR>(more)}};
    APTR request = AllocAslRequest(ASL_FileRequest, tags);
    ASSERT_NE(request, nullptr);
    const std::vector<TagItem> seen = AslTestLastAllocationTags();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].ti_Tag, ASLFR_TitleText);
    EXPECT_EQ(seen[1].ti_Tag, ASLFR_DoSaveMode);
    EXPECT_EQ(seen[2].ti_Tag, ASLFR_DoPatterns);
    FreeAslRequest(request);
}

// Run in a fresh process (the test re-executes itself), where nothing has
// made an application object yet: the requester makes its own.
TEST(FileRequestDeathTest, MakesItsOwnApplicationWhenThereIsNone)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (QCoreApplication::instance())
                std::exit(2);
            APTR request = AllocAslRequestTags(ASL_FileRequest, ASLFR_TitleText, "Own", TAG_DONE);
            // Answer from the application's own thread once it exists.
            std::thread helper([] {
                while (!QCoreApplication::instance())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                QMetaObject::invokeMethod(QCoreApplication::instance(), [] {
                    static RequesterDriver driver(Cancel());
                }, Qt::QueuedConnection);
            });
            const BOOL answered = AslRequest(request, nullptr);
            helper.join();
            FreeAslRequest(request);
            std::exit(!answered && qobject_cast<QApplication*>(QCoreApplication::instance()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
