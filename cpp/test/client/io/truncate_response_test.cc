#include "client/io/truncate_response.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "data/STORAGESERVICE.pb.h"

namespace norvane {
namespace {

// The answer's size record; nullopt for a field leaves it absent, no record at all when
// `has_record` is false.
osd::StorageServiceResponse Answer(bool has_record, std::optional<int64_t> epoch,
                                   std::optional<int64_t> size) {
  osd::StorageServiceResponse response;
  if (has_record) {
    pbrpc::OSDWriteResponse* update = response.mutable_file_size_update();
    if (epoch.has_value()) update->set_truncate_epoch(*epoch);
    if (size.has_value()) update->set_size_in_bytes(*size);
  }
  return response;
}

TEST(TruncateResponseTest, AnswerConfirmsTheTruncateOrALaterChange) {
  // A truncate to 1000 bytes under epoch 5.
  const struct {
    const char* name;
    osd::StorageServiceResponse answer;
    bool valid;
    bool exact;
  } cases[] = {
      {"no size record", Answer(false, 5, 1000), false, false},
      {"empty size record", Answer(true, std::nullopt, std::nullopt), false, false},
      {"the sent size and epoch", Answer(true, 5, 1000), true, true},
      {"same epoch, larger size (later writes)", Answer(true, 5, 1001), true, false},
      {"same epoch, smaller size", Answer(true, 5, 999), false, false},
      {"later epoch, smaller size (later truncate)", Answer(true, 6, 0), true, false},
      {"later epoch, no size", Answer(true, 6, std::nullopt), true, false},
      {"earlier epoch, same size", Answer(true, 4, 1000), false, false},
      {"earlier epoch, larger size", Answer(true, 4, 5000), false, false},
      {"no epoch", Answer(true, std::nullopt, 1000), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTruncateResponse(c.answer, 5, 1000), c.valid) << c.name;
    EXPECT_EQ(IsExactTruncateResponse(c.answer, 5, 1000), c.exact) << c.name;
  }
}

TEST(TruncateResponseTest, TruncateToZeroUnderEpochZero) {
  // Absent fields count as 0: a record without size and epoch confirms the first truncate to 0.
  EXPECT_TRUE(IsValidTruncateResponse(Answer(true, std::nullopt, std::nullopt), 0, 0));
  EXPECT_TRUE(IsExactTruncateResponse(Answer(true, std::nullopt, std::nullopt), 0, 0));
  EXPECT_FALSE(IsValidTruncateResponse(Answer(false, 0, 0), 0, 0));
  EXPECT_FALSE(IsExactTruncateResponse(Answer(false, 0, 0), 0, 0));
}

}  // namespace
}  // namespace norvane
