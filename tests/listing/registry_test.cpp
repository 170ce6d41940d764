// The discovery pass and the lookups of CSCardContext, driven directly over
// the simulated devices: reader objects kept across passes, indexes kept
// and reused, vanished devices dropped, the lookups by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/reader.h"
#include "registry/configuration.h"
#include "registry/context.h"
#include "registry/discovery.h"
#include "registry/globals.h"
#include "testing/sim_harness.h"

using morvex::CSCardContext;
using morvex::CSCardReader;
using Names = std::vector<std::string>;

namespace {

// The registry's readers in registry order.
std::vector<CSCardReader*> registry() {
  // The pointers are borrowed: s_readers owns the objects, so a list taken before a pass may hold
  // readers which that pass drops. Such entries must not be dereferenced afterwards.
  std::vector<CSCardReader*> out;
  for (const auto& r : morvex::s_readers()) out.push_back(r.get());
  return out;
}

Names registryNames() {
  Names out;
  for (CSCardReader* r : registry()) out.push_back(r->getName());
  return out;
}

class Registry : public testing::Test {
 protected:
  // The registry belongs to the process, not to the fixture's context. Emptying it keeps readers
  // and their indexes from reaching the next test, whose expected names start at 00.
  void TearDown() override { morvex::deleteAllReaders(); }
  CSCardContext context;
};

TEST_F(Registry, ReadersAndIndexesAreKeptAcrossPassesAndAFreedIndexIsReused) {
  mvxsim::SimDaemon sim("token name=t count=3\n");
  // This pass hands over the lists; the later ones give {} and run with those this context already
  // has.
  ASSERT_EQ(context.updateListReaders(morvex::getEnabledDevices()), 3);
  const auto first = registry();
  EXPECT_EQ(registryNames(), (Names{"Morvex Token 00", "Morvex Token 01", "Morvex Token 02"}));

  // The same devices again: the same objects, the same indexes.
  ASSERT_EQ(context.updateListReaders({}), 3);
  EXPECT_EQ(registry(), first);

  // The simulator counts its names from 1 and the registry its indexes from 0, so t-2 is first[1],
  // Morvex Token 01. The others keep their indexes and the gap stays open.
  sim.unplug("t-2");
  ASSERT_EQ(context.updateListReaders({}), 2);
  EXPECT_EQ(registry(), (std::vector<CSCardReader*>{first[0], first[2]}));
  EXPECT_EQ(registryNames(), (Names{"Morvex Token 00", "Morvex Token 02"}));

  sim.plug("token name=n vid=1209 pid=4d01");
  ASSERT_EQ(context.updateListReaders({}), 3);
  auto now = registry();
  EXPECT_EQ(now[0], first[0]);
  EXPECT_EQ(now[1], first[2]);
  // The new device takes the freed index 1 but stands last: registry order is not index order.
  EXPECT_EQ(registryNames(), (Names{"Morvex Token 00", "Morvex Token 02", "Morvex Token 01"}));
}

TEST_F(Registry, AnIndexFreedBeyondSixtyFourGoesToTheFirstReaderWithoutOne) {
  // Indexes run from 0 to 63, so of 66 readers the last two get -1, which goes into the name as it
  // is.
  mvxsim::SimDaemon sim("token name=t count=66\n");
  ASSERT_EQ(context.updateListReaders(morvex::getEnabledDevices()), 66);
  auto readers = registry();
  EXPECT_EQ(readers[63]->getIndex(), 63);
  EXPECT_EQ(readers[64]->getIndex(), -1);
  EXPECT_EQ(readers[65]->getName(), "Morvex Token -1");

  sim.unplug("t-11");  // index 10
  ASSERT_EQ(context.updateListReaders({}), 65);
  // Index 10 passes to the first reader in registry order that had none. The list dates from
  // before the unplugging, so readers[10] is the dropped one and is not touched here.
  EXPECT_EQ(readers[64]->getIndex(), 10);
  EXPECT_EQ(readers[65]->getIndex(), -1);
}

TEST_F(Registry, EveryReaderGoesWhenNoDeviceIsLeft) {
  mvxsim::SimDaemon sim;
  ASSERT_EQ(context.updateListReaders(morvex::getEnabledDevices()), 2);
  sim.unplug("token");
  sim.unplug("nfc");
  EXPECT_EQ(context.updateListReaders({}), 0);
  EXPECT_TRUE(morvex::s_readers().empty());
}

TEST_F(Registry, ADeviceBackAfterAPassWithoutItGetsANewReader) {
  mvxsim::SimDaemon sim("token name=a vid=1209 pid=4d01\ntoken name=b vid=1209 pid=4d02\n");
  ASSERT_EQ(context.updateListReaders(morvex::getEnabledDevices()), 2);
  sim.unplug("a");
  ASSERT_EQ(context.updateListReaders({}), 1);
  sim.plug("token name=a2 vid=1209 pid=4d01");
  ASSERT_EQ(context.updateListReaders({}), 2);
  // The device a2 has the vid and pid of a and takes index 0 again. It stands ahead of the reader
  // that stayed, so registry order is not order of arrival either.
  EXPECT_EQ(registryNames(), (Names{"Morvex Token 00", "Morvex Token Mini 01"}));
}

// A context that was never given lists runs with the configured ones, so a
// lookup through it cannot drop the readers of the process.
TEST_F(Registry, APassWithNoListsOnAFreshContextUsesTheConfiguredLists) {
  mvxsim::SimDaemon sim;
  ASSERT_EQ(context.updateListReaders(morvex::getEnabledDevices()), 2);
  const auto before = registry();
  CSCardContext fresh;
  EXPECT_EQ(fresh.updateListReaders({}), 2);
  EXPECT_EQ(registry(), before);
}

TEST_F(Registry, ListsNamingOneDeviceTwiceGiveTwoReadersThatBothStay) {
  mvxsim::SimDaemon sim;
  const CSCardContext::DeviceLists lists = {
      {"tokndriver", "vid_1209&pid_4d01=A,vid_1209&pid_4d01=B"}, {"nfctokndriver", ""}};
  ASSERT_EQ(context.updateListReaders(lists), 2);
  // Each entry makes its own reader, named by the text after the equals sign plus the index in two
  // digits. The device alone cannot tell A from B in the next pass.
  EXPECT_EQ(registryNames(), (Names{"A 00", "B 01"}));
  const auto before = registry();
  ASSERT_EQ(context.updateListReaders({}), 2);  // this context's own lists again
  EXPECT_EQ(registry(), before);
}

TEST_F(Registry, MalformedEntriesSelectNothingAndTheOthersWork) {
  mvxsim::SimDaemon sim;
  const CSCardContext::DeviceLists lists = {
      {"tokndriver", "vid_12090&pid_4d01=Five, vid_1209&pid_4d01=Blank,vid_1209&pid_4D01=Good,"},
      {"nfctokndriver", "VID_1209&pid_4e01=Caps"}};
  // One entry matches. The others fail by a vid of five digits, a leading blank and a prefix in
  // capitals; capital hex digits, as in 4D01, are accepted, and the comma at the end does no harm.
  ASSERT_EQ(context.updateListReaders(lists), 1);
  EXPECT_EQ(registryNames(), (Names{"Good 00"}));
}

TEST_F(Registry, LookupsByNameAreExactAndDropAReaderWhoseDeviceIsGone) {
  mvxsim::SimDaemon sim;
  // An empty registry makes the lookup run a pass of its own.
  CSCardReader* token = context.getReader(std::string("Morvex Token 00"));
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(morvex::s_readers().size(), 2u);
  EXPECT_EQ(context.getReader(std::u16string(u"Morvex Token 00")), token);
  EXPECT_EQ(context.getReader(std::string("morvex token 00")), nullptr);
  EXPECT_EQ(context.getReader(std::string("Morvex Token 0")), nullptr);
  EXPECT_EQ(context.getReader(std::string("Morvex Token 00 ")), nullptr);
  // Units above 0xFF are narrowed to their low byte.
  EXPECT_EQ(context.getReader(std::u16string(u"Morvex Token 0") + char16_t(0x0130)), token);

  CSCardReader* nfc = context.getReader(std::string("Morvex NFC Reader 01"));
  ASSERT_NE(nfc, nullptr);
  sim.unplug("token");
  // The device no longer answers: one retry pass drops its reader.
  EXPECT_EQ(context.getReader(std::string("Morvex Token 00")), nullptr);
  EXPECT_EQ(registry(), (std::vector<CSCardReader*>{nfc}));
}

TEST_F(Registry, TheCursorWalksTheRegistryAndStaysAtTheEnd) {
  mvxsim::SimDaemon sim;
  ASSERT_EQ(context.updateListReaders(morvex::getEnabledDevices()), 2);
  auto readers = registry();
  EXPECT_EQ(context.firstReader(), readers[0]);
  EXPECT_EQ(context.nextReader(), readers[1]);
  EXPECT_EQ(context.nextReader(), nullptr);
  EXPECT_EQ(context.nextReader(), nullptr);
  EXPECT_EQ(context.firstReader(), readers[0]);
  // The cursor stands on the first reader when the registry is emptied. Both calls must then give
  // null, not a pointer to a reader that is gone.
  morvex::deleteAllReaders();
  EXPECT_EQ(context.firstReader(), nullptr);
  EXPECT_EQ(context.nextReader(), nullptr);
}

}  // namespace
