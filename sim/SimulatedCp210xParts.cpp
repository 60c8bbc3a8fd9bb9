// Looking up a simulated part by name.
#include "sim/SimulatedCp210xParts.h"

const SimulatedCp210xPart *simulatedCp210xPart(const QString &name)
{
    const QString wanted = name.isEmpty() ? QStringLiteral("cp2102n") : name;
    for (const SimulatedCp210xPart &part : SimulatedCp210xParts) {
        if (wanted == QLatin1String(part.name))
            return &part;
    }
    return nullptr;
}
