// The window icon "rirodod.png", built into the program.
#ifndef TESSEL_TESSEL_WORKBENCH_ICON_DATA_H
#define TESSEL_TESSEL_WORKBENCH_ICON_DATA_H

#include <cstddef>

namespace tessel::workbench {
extern const unsigned char kIconPng[];
extern const size_t kIconPngSize;
}  // namespace tessel::workbench

#endif
