// Requesting and writing a gpiochip's lines 0 and 1 with libgpiod (its version 1 interface).
#include "tty/GpiodOutputs.h"

#include <QFile>
#include <cerrno>
#include <gpiod.h>

namespace {

constexpr char Consumer[] = "zelvan-loader";

} // namespace

// Releases the lines only if the request succeeded and closes the chip only if it opened. This
// also cleans up a half-opened object when open() returns early, since `opened` owns it.
GpiodOutputs::~GpiodOutputs()
{
    if (m_Requested)
        gpiod_line_release_bulk(m_Lines.get());
    if (m_Chip)
        gpiod_chip_close(m_Chip);
}

int GpiodOutputs::open(const QString &chipPath, const Values &initial, std::unique_ptr<GpioOutputs> *outputs,
                       const char **call)
{
    std::unique_ptr<GpiodOutputs> opened(new GpiodOutputs);
    opened->m_Chip = gpiod_chip_open(QFile::encodeName(chipPath).constData());
    if (!opened->m_Chip) {
        *call = "gpiod_chip_open";
        // errno is read right after the failing call, before anything else can overwrite it.
        return errno;
    }
    opened->m_Lines = std::make_unique<gpiod_line_bulk>();
    // Offsets 0 and 1, that is Count lines, line n carrying latch bit n.
    unsigned int offsets[Count] = {0, 1};
    if (gpiod_chip_get_lines(opened->m_Chip, offsets, Count, opened->m_Lines.get()) != 0) {
        *call = "gpiod_chip_get_lines";
        return errno;
    }
    if (gpiod_line_request_bulk_output(opened->m_Lines.get(), Consumer, initial.data()) != 0) {
        *call = "gpiod_line_request_bulk_output";
        return errno;
    }
    opened->m_Requested = true;
    *outputs = std::move(opened);
    return 0;
}

int GpiodOutputs::set(const Values &values)
{
    // gpiod_line_set_value_bulk reports failure by a nonzero return with the cause in errno.
    return gpiod_line_set_value_bulk(m_Lines.get(), values.data()) == 0 ? 0 : errno;
}
