// The record of an instance's end tells a later "--quit" whether the instance ended after that
// launch began; no record, or one of an earlier end, tells nothing.

#include "app/shell/instance_end.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

TEST(InstanceEnd, TheRecordTellsAnEndSinceThisLaunch) {
    zorvik::testing::TempDir tmp;
    const auto folder = tmp.path() / "quebec.zorvik.fichiers";
    const auto record = instance_end_record(folder, "quebec.zorvik.fichiers.d_3a0");
    EXPECT_EQ(record, folder / "fin-quebec.zorvik.fichiers.d_3a0");
    EXPECT_FALSE(ended_since_this_launch(record));  // none yet

    record_instance_end(record);  // the folder is made
    EXPECT_TRUE(ended_since_this_launch(record));

    struct Case {
        const char* text;
        bool ended;
    };
    for (const Case c :
         {Case{"0", false}, Case{"", false}, Case{"fin", false}, Case{"9223372036854775807", true}}) {
        SCOPED_TRACE(c.text);
        zorvik::testing::write_file(record, c.text);
        EXPECT_EQ(ended_since_this_launch(record), c.ended);
    }
}

}  // namespace
}  // namespace zorvik::app
