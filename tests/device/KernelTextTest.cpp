// The readers of the mount table, sysfs texts, hidraw node names and folder events, on the
// texts the kernel writes and on what it never writes.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "device/DeviceRecords.h"
#include "device/monitor/DeviceEventSource.h"
#include "device/monitor/HidFolderEvents.h"
#include "device/transports/HidNodeName.h"
#include "device/transports/MountTable.h"
#include "device/transports/SysfsText.h"

namespace {

using namespace std::string_literals;

// The cases hold escapes that stay literal: a cut one, a non-octal digit, one giving a zero byte,
// values past 0377, and a lone backslash; \377 is the highest that decodes.
TEST(MountTable, DecodesTheEscapesTheKernelWritesAndNoZeroByte) {
    const struct {
        std::string field, text;
    } cases[] = {
        {"/media/alice/MY\\040KEY", "/media/alice/MY KEY"},
        {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
        {"\\040\\040", "  "},
        {"/plain", "/plain"},
        {"/cut\\04", "/cut\\04"},
        {"/not\\08x", "/not\\08x"},
        {"/zero\\000", "/zero\\000"},
        {"/past\\400\\777", "/past\\400\\777"},
        {"/high\\377", "/high\377"},
        {"\\", "\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeMountField(c.field), c.text) << c.field;
}

TEST(MountTable, ReadsTheDeviceAndMountPointOfEachLine) {
    // The s suffix makes the whole joined literal a std::string, so the zero bytes stay in the
    // table rather than end it.
    const std::string table =
        "/dev/sdb1 /media/alice/MY\\040KEY vfat rw,nosuid 0 0\n"
        "\n"
        "lonely\n"
        "/dev/sdz1 /media/key\0/../../etc vfat rw 0 0\n"s
        "/dev/sd\0z1 /media/key vfat rw 0 0\n"s
        "tmpfs\t/run  tmpfs rw 0 0\n"
        "vkey /vkeys/a";
    // The blank line, the one-field line and both lines with a zero byte give no entry; a tab and
    // two spaces still separate fields, and the last line needs no newline.
    EXPECT_EQ(ParseMountTable(table),
              (std::vector<MountEntry>{
                  {"/dev/sdb1", "/media/alice/MY KEY"}, {"tmpfs", "/run"}, {"vkey", "/vkeys/a"}}));
}

TEST(SysfsText, AnAttributeIsItsFirstLineWithoutPadding) {
    const struct {
        std::string contents, text;
    } cases[] = {
        {"TAVRIMON KEY    \n", "TAVRIMON KEY"},
        {"  Tavrimon\nsecond\n", "Tavrimon"},
        {"1.00", "1.00"},
        {"    \n", ""},
        {"\n1\n", ""},
        {"", ""},
    };
    // Only the first line counts, with its padding trimmed, so "\n1\n" gives an empty text.
    for (const auto& c : cases) EXPECT_EQ(SysfsAttributeText(c.contents), c.text) << c.contents;
    EXPECT_TRUE(IsSysfsFlagSet("1\n"));
    EXPECT_FALSE(IsSysfsFlagSet("0\n"));
    EXPECT_FALSE(IsSysfsFlagSet(""));
}

// The name is the last path component, and "sdb", which has no slash, is its own name; an empty
// name, ".", ".." and a name holding a zero byte are refused, and a refusal leaves the name empty.
TEST(SysfsText, ABlockEntryIsTheNodesNameAndNeverLeavesClassBlock) {
    const struct {
        std::string path;
        bool bNamed;
        std::string name;
    } cases[] = {
        {"/dev/sdz1", true, "sdz1"}, {"/dev/mmcblk0p1", true, "mmcblk0p1"},
        {"sdb", true, "sdb"},        {"/dev/", false, ""},
        {"/dev/sdb/..", false, ""},  {"/dev/.", false, ""},
        {"/dev/..\0x"s, false, ""},  {"/dev/sd\0b"s, false, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        EXPECT_EQ(BlockEntryName(c.path, &name), c.bNamed) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

TEST(SysfsText, TheIdentityOfAUsbDiskWritesSpacesAsUnderscores) {
    EXPECT_EQ(UsbStorageIdentityText(DEVICE_TYPE_USB_DISK, "Tavrimon", "TAVRIMON KEY", "1.00"),
              "USBSTOR#DISK&VEN_Tavrimon&PROD_TAVRIMON_KEY&REV_1.00");
    // Empty vendor and revision texts leave their slots empty after VEN_ and REV_.
    EXPECT_EQ(UsbStorageIdentityText(DEVICE_TYPE_USB_CDROM, "", "Key", ""),
              "USBSTOR#CDROM&VEN_&PROD_Key&REV_");
}

// Nine digits are the most accepted, so 999999999 passes and 1000000000 does not; a refused name
// leaves the number at zero.
TEST(HidNodeName, OnlyHidrawAndADecimalNumberNameANode) {
    const struct {
        std::string name;
        bool bNode;
        unsigned long number;
    } cases[] = {
        {"hidraw0", true, 0},           {"hidraw12", true, 12},
        {"hidraw007", true, 7},         {"hidraw999999999", true, 999999999},
        {"hidraw1000000000", false, 0}, {"hidraw", false, 0},
        {"hidraw-1", false, 0},         {"hidraw1a", false, 0},
        {"hiddev0", false, 0},          {"xhidraw0", false, 0},
    };
    for (const auto& c : cases) {
        unsigned long number = 0;
        EXPECT_EQ(HidNodeNumber(c.name, &number), c.bNode) << c.name;
        EXPECT_EQ(number, c.number) << c.name;
    }
}

// An event as the kernel writes it: its name padded with zeros to a multiple of 16.
std::string Event(int wd, std::uint32_t mask, const std::string& name) {
    // The name gets at least one zero and is rounded up to 16: "hidraw3", seven bytes, gives (7 +
    // 16) / 16 * 16 = 16, and an empty name gives no name bytes.
    const std::uint32_t length = name.empty() ? 0 : (name.size() + 16) / 16 * 16;
    inotify_event event{wd, mask, 0, length};
    std::string bytes(reinterpret_cast<const char*>(&event), sizeof event);
    return bytes + name + std::string(length - name.size(), '\0');
}

std::vector<std::uint32_t> Notices(const std::string& events) {
    std::vector<std::uint32_t> notices;
    NoteHidFolderEvents(events.data(), events.size(), 1, &notices);
    return notices;
}

TEST(HidFolderEvents, NoteTheHidrawNodesOfTheWatchAndLostEvents) {
    // The hidraw3 creation on watch 1 gives an arrival and the hidraw5 move away a removal; ttyS0
    // is no hidraw node and hidraw4 is on another watch.
    const std::string events = Event(1, IN_CREATE, "hidraw3") + Event(1, IN_CREATE, "ttyS0") +
                               Event(2, IN_DELETE, "hidraw4") + Event(1, IN_MOVED_FROM, "hidraw5");
    EXPECT_EQ(Notices(events),
              (std::vector<std::uint32_t>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));
    // A queue overflow means events were lost, so it reports both an arrival and a removal.
    EXPECT_EQ(Notices(Event(-1, IN_Q_OVERFLOW, "")),
              (std::vector<std::uint32_t>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));

    // Read at any alignment; an event cut short, or a name that the length cuts, is no node.
    const std::string unaligned = "x" + Event(1, IN_ATTRIB, "hidraw0");
    std::vector<std::uint32_t> notices;
    // Starting one byte in leaves the event misaligned; its attribute change on hidraw0 still
    // counts as an arrival.
    NoteHidFolderEvents(unaligned.data() + 1, unaligned.size() - 1, 1, &notices);
    EXPECT_EQ(notices, std::vector<std::uint32_t>{DBT_DEVICEARRIVAL});
    const std::string whole = Event(1, IN_CREATE, "hidraw0");
    EXPECT_TRUE(Notices(whole.substr(0, whole.size() - 1)).empty());
    std::string shortName = Event(1, IN_CREATE, "hidraw0");
    const std::uint32_t three = 3;
    // A length of 3 makes the event end after "hid", so the name is cut and names no node.
    std::memcpy(shortName.data() + offsetof(inotify_event, len), &three, sizeof three);
    EXPECT_TRUE(Notices(shortName.substr(0, sizeof(inotify_event) + 3)).empty());
}

}  // namespace
