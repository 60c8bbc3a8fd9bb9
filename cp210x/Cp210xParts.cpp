// The part table, from the part numbers the chips' public descriptions give.
#include "cp210x/Cp210xParts.h"

namespace {

constexpr Cp210xPart Parts[] = {
    {0x01, "CP2101", false},         {0x02, "CP2102", false},         {0x03, "CP2103", true},
    {0x04, "CP2104", true},          {0x05, "CP2105", false},         {0x08, "CP2108", false},
    {0x20, "CP2102N (QFN28)", true}, {0x21, "CP2102N (QFN24)", true}, {0x22, "CP2102N (QFN20)", true},
};

} // namespace

const Cp210xPart *cp210xPart(quint8 number)
{
    for (const Cp210xPart &part : Parts) {
        if (part.number == number)
            return &part;
    }
    return nullptr;
}
