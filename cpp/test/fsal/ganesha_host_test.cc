/*
 * Drives the in-process Ganesha host that the module tests run on, through one shared
 * GaneshaHost::Get() object. The first test takes a module through load, exports, refused exports
 * and unload. The second loads configuration blocks through a small item table built here, and the
 * others cover the recorded log and the op_ctx of a request. Log lines and the log level live in
 * the shared host, so a test clears the log before counting lines and puts the level back when
 * done.
 */
#include "testing/ganesha_host/ganesha_host.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/main/beside_program.h"

namespace {

using norvane::testing::BesideProgram;
using norvane::testing::ConfigNode;
using norvane::testing::GaneshaHost;
using norvane::testing::HostRequest;

TEST(GaneshaHostTest, LoadsAModuleThatRegistersItselfAndUnloadsIt) {
  std::string error;
  struct fsal_module* module =
      GaneshaHost::Get().LoadModule(BesideProgram(TEST_FSAL_MODULE_PATH), &error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_STREQ(module->name, "TestFsal");
  EXPECT_EQ(GaneshaHost::Get().FindModule("TestFsal"), module);

  // Exports from configuration blocks: created inside a request for the export's path, made
  // current by the module, attached until their release.
  GaneshaHost::Get().ClearLog();
  struct fsal_export* exp = nullptr;
  // A null from LoadModule leaves the reason in error, which is why the assertion below prints it.
  fsal_status_t status =
      GaneshaHost::Get().CreateExport(module, ConfigNode{{{"label", "first"}}}, "/export/a", &exp);
  ASSERT_EQ(status.major, ERR_FSAL_NO_ERROR);
  ASSERT_NE(exp, nullptr);
  EXPECT_EQ(exp->up_ops, GaneshaHost::Get().UpVector());
  EXPECT_TRUE(GaneshaHost::Get().Logged("TestFsal export /export/a labelled first"));
  EXPECT_THAT(GaneshaHost::Get().ExportsOf(module), ::testing::ElementsAre(exp));

  // A label of 17 characters is refused by the module's own configuration, so this failure comes
  // before any export is attached.
  struct fsal_export* refused = nullptr;
  status = GaneshaHost::Get().CreateExport(module, ConfigNode{{{"label", std::string(17, 'x')}}},
                                           "/export/b", &refused);
  EXPECT_EQ(status.major, ERR_FSAL_INVAL);
  // Arms a single failure for the next attach. The errno must come back in status.minor, and the
  // half-made export must not stay in the module's list, so the size below is still 1.
  GaneshaHost::Get().FailNextAttach(ENOMEM);
  status = GaneshaHost::Get().CreateExport(module, ConfigNode{}, "/export/c", &refused);
  EXPECT_EQ(status.minor, ENOMEM);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(GaneshaHost::Get().ExportsOf(module).size(), 1u);

  // A module with an attached export cannot unregister.
  EXPECT_NE(unregister_fsal(module), 0);
  // Releasing detaches the export. It has to come before UnloadModule, because a module with an
  // attached export refuses to unregister; exp must not be used afterwards.
  exp->exp_ops.release(exp);
  EXPECT_TRUE(GaneshaHost::Get().ExportsOf(module).empty());

  GaneshaHost::Get().UnloadModule(module);
  EXPECT_EQ(GaneshaHost::Get().FindModule("TestFsal"), nullptr);

  // Loading a missing library returns null, and the error text has to name the library.
  EXPECT_EQ(GaneshaHost::Get().LoadModule("/nonexistent/libnothing.so", &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("libnothing.so"));
}

// The destination record of a block with one item of every kind.
struct Params {
  char* text;
  char* path;
  bool flag;
  uint32_t number;
};

// The host's item macros are C only: the table is filled field by field.
struct config_item Item(const char* name, enum config_type type, size_t offset) {
  // Zeroing the whole item first leaves every field and union member that is not set below at 0
  // rather than at stack garbage.
  struct config_item item;
  memset(&item, 0, sizeof(item));
  item.name = const_cast<char*>(name);
  item.type = type;
  // CONFIG_UNIQUE is what makes a block that gives the same item twice an error, as the last entry
  // of the bad list expects.
  item.flags = CONFIG_UNIQUE;
  item.off = offset;
  return item;
}

// Here min and max bound the length of the text. A null def means no default, so the destination
// pointer stays null when the block omits the item.
struct config_item TextItem(const char* name, enum config_type type, int min, int max,
                            const char* def, size_t offset) {
  struct config_item item = Item(name, type, offset);
  item.u.str.minsize = min;
  item.u.str.maxsize = max;
  item.u.str.def = def;
  return item;
}

// Both limits are inclusive: with a max of 128, the tests accept 128 and refuse 129.
struct config_item NumberItem(const char* name, uint32_t min, uint32_t max, uint32_t def,
                              size_t offset) {
  struct config_item item = Item(name, CONFIG_UINT32, offset);
  item.u.ui32.minval = min;
  item.u.ui32.maxval = max;
  item.u.ui32.def = def;
  return item;
}

// The "name" item is accepted but stores nothing: its offset 0 is also that of Params::text, which
// stays null after a block that gives only a name. The entry with a null name ends the table.
struct config_item kItems[] = {
    Item("name", CONFIG_NULL, 0),
    TextItem("text", CONFIG_STRING, 1, 8, nullptr, offsetof(Params, text)),
    TextItem("path", CONFIG_PATH, 1, 64, "/default", offsetof(Params, path)),
    Item("flag", CONFIG_BOOL, offsetof(Params, flag)),
    NumberItem("number", 0, 128, 24, offsetof(Params, number)),
    Item(nullptr, CONFIG_NULL, 0),
};

struct config_block MakeBlock() {
  struct config_block block;
  memset(&block, 0, sizeof(block));
  block.dbus_interface_name = const_cast<char*>("org.example.test");
  block.blk_desc.name = const_cast<char*>("FSAL");
  block.blk_desc.type = CONFIG_BLOCK;
  // With no-op init and commit, the loader only fills the record that the caller passes in.
  block.blk_desc.u.blk.init = noop_conf_init;
  block.blk_desc.u.blk.params = kItems;
  block.blk_desc.u.blk.commit = noop_conf_commit;
  return block;
}

struct config_block kBlock = MakeBlock();

TEST(GaneshaHostTest, LoadsConfigurationBlocksByTheItemTable) {
  Params params;
  memset(&params, 0, sizeof(params));
  struct config_error_type errors = {};
  // Only "name" is given, so every other field must come from the table's defaults.
  ConfigNode defaults{{{"name", "Norvane"}}};
  ASSERT_EQ(load_config_from_node(&defaults, &kBlock, &params, true, &errors), 0);
  EXPECT_EQ(params.text, nullptr);
  EXPECT_STREQ(params.path, "/default");
  EXPECT_FALSE(params.flag);
  EXPECT_EQ(params.number, 24u);

  // "PATH" must match the item "path", so names are compared without regard to case. 128 is the
  // highest number allowed.
  ConfigNode given{{{"text", "abc"}, {"PATH", "/p"}, {"flag", "true"}, {"number", "128"}}};
  ASSERT_EQ(load_config_from_node(&given, &kBlock, &params, true, &errors), 0);
  EXPECT_STREQ(params.text, "abc");
  EXPECT_STREQ(params.path, "/p");
  EXPECT_TRUE(params.flag);
  EXPECT_EQ(params.number, 128u);
  EXPECT_EQ(errors.errors, 0u);

  // Each block holds exactly one mistake. The nine characters of the first entry, for example,
  // exceed the limit of 8.
  const ConfigNode bad[] = {
      {{{"text", "123456789"}}},          // too long
      {{{"text", ""}}},                   // too short
      {{{"number", "129"}}},              // above the limit
      {{{"number", "-1"}}},               // not a number of the item's kind
      {{{"flag", "maybe"}}},
      {{{"unknown", "x"}}},
      {{{"text", "a"}, {"text", "b"}}},   // given twice
  };
  for (const ConfigNode& node : bad) {
    EXPECT_NE(load_config_from_node(const_cast<ConfigNode*>(&node), &kBlock, &params, true,
                                    &errors),
              0)
        << node.items[0].first;
  }
  // The error record is never reset between loads, so it counts up: 0 after the two good blocks,
  // then one for each of the seven bad ones.
  EXPECT_EQ(errors.errors, 7u);
}

TEST(GaneshaHostTest, LoggerRecordsTheLevelsItIsSetToAndFatalEndsTheProcess) {
  GaneshaHost::Get().ClearLog();
  LogCrit(COMPONENT_FSAL, "critical %d", 1);
  LogFullDebug(COMPONENT_FSAL, "debug %s", "text");
  // At NIV_EVENT the debug line is dropped while the event line is kept, which leaves three
  // recorded lines out of four calls.
  GaneshaHost::Get().SetLogLevel(NIV_EVENT);
  LogDebug(COMPONENT_FSAL, "not formatted");
  LogEvent(COMPONENT_FSAL, "event");
  // The level belongs to the shared host, so it is restored for the tests that run afterwards.
  GaneshaHost::Get().SetLogLevel(NIV_FULL_DEBUG);
  const auto lines = GaneshaHost::Get().LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "critical 1");
  EXPECT_EQ(lines[0].level, NIV_CRIT);
  EXPECT_EQ(lines[1].text, "debug text");
  EXPECT_EQ(lines[2].text, "event");
  // The death test runs LogFatal in a child process and matches its standard error, so this
  // process survives.
  EXPECT_DEATH(LogFatal(COMPONENT_FSAL, "fatal %d", 2), "FATAL fatal 2");
}

TEST(GaneshaHostTest, RequestContextIsTheCallingThreadsWhileItLives) {
  EXPECT_EQ(op_ctx, nullptr);
  {
    // Constructing a request makes its context current, and destroying it puts back the one that
    // was current before. Requests must therefore nest, as the inner block shows.
    HostRequest outer;
    outer.SetCaller(1000, 100, {7, 8}).SetCallerAddress("192.0.2.7").SetExportPath("/export");
    ASSERT_EQ(op_ctx, outer.context());
    EXPECT_EQ(op_ctx->creds.caller_uid, 1000u);
    EXPECT_EQ(op_ctx->creds.caller_glen, 2u);
    EXPECT_EQ(op_ctx->creds.caller_garray[1], 8u);
    EXPECT_EQ(op_ctx->caller_addr->ss_family, AF_INET);
    EXPECT_STREQ(norvane_ctx_fullpath(), "/export");
    {
      HostRequest inner;
      // The address family follows from the text: an IPv6 address here, where the outer request
      // had an IPv4 one.
      inner.SetCallerAddress("2001:db8::1");
      EXPECT_EQ(op_ctx->caller_addr->ss_family, AF_INET6);
    }
    EXPECT_EQ(op_ctx, outer.context());
  }
  EXPECT_EQ(op_ctx, nullptr);
}

}  // namespace
