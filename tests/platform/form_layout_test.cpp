// The form's layout lies on whole pixels at 15 twips to the pixel: the
// Win32 window divides by 15, the Qt window rounds at the screen's DPI, and
// only on whole pixels do the two give the same window at 96 DPI. A twip
// off is a pixel off in one of them and in neither window's own tests here.
#include "platform/form_layout.h"

#include <gtest/gtest.h>

namespace {

namespace layout = platform::layout;

TEST(FormLayout, EveryPlaceAndSizeIsAWholePixel) {
  EXPECT_EQ(layout::kTwipsPerPixel, 15);
  const layout::Control* controls[] = {
      &layout::kCheck1, &layout::kKvbutton1, &layout::kCommand1, &layout::kText1,  &layout::kLv,
      &layout::kLabel5, &layout::kLabel4,    &layout::kLabel3,   &layout::kLabel2, &layout::kImage1,
      &layout::kLabel1, &layout::kImage2,    &layout::kLblFile};
  for (const layout::Control* c : controls) {
    SCOPED_TRACE(c->name);
    const layout::Rect& r = c->place;
    for (const int twips : {r.left, r.top, r.width, r.height}) EXPECT_EQ(twips % 15, 0) << twips;
    EXPECT_GT(r.width, 0);
    EXPECT_GT(r.height, 0);
  }
  for (const int twips :
       {layout::kClientWidth, layout::kClientHeight, layout::kOuterWidth, layout::kOuterHeight})
    EXPECT_EQ(twips % 15, 0) << twips;
}

}  // namespace
