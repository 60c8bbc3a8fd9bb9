// A port whose boot lines cannot be driven: every write fails at once with the reason.
#pragma once

#include "serial/BootLines.h"

class NoBootLines final : public BootLines
{
public:
    explicit NoBootLines(QString reason) : m_Reason(std::move(reason)) {}

    Bridge::Status write(quint8, quint8, QString *error) override
    {
        *error = m_Reason;
        return Bridge::FunctionNotSupported;
    }

private:
    const QString m_Reason;
};
