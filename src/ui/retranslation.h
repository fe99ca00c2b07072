// Puts the lines of the message table on the texts of the windows, each
// window naming its own elements (its retranslateUi). The lines are applied in
// the order they are asked for; once a line is missing from the table, that
// element and every one after it keep the text they had.
#pragma once

#include "lang/messagetable.h"

#include <QString>
#include <QWidget>
#include <optional>

namespace velmora::ui {

class Retranslation {
public:
    explicit Retranslation(const lang::MessageTable& table) : table_(table) {}

    // The text of a label, button, check box or menu entry.
    template <typename W> void text(int line, W* element) {
        if (const std::optional<QString> value = next(line))
            element->setText(*value);
    }
    // The title of a group box or a menu.
    template <typename W> void title(int line, W* element) {
        if (const std::optional<QString> value = next(line))
            element->setTitle(*value);
    }
    void windowTitle(int line, QWidget* window) {
        if (const std::optional<QString> value = next(line))
            window->setWindowTitle(*value);
    }
    void hint(int line, QWidget* element) {
        if (const std::optional<QString> value = next(line))
            element->setToolTip(*value);
    }

    // The first line asked for that the table lacks.
    std::optional<int> missingLine() const { return missing_; }

private:
    std::optional<QString> next(int line) {
        if (missing_)
            return std::nullopt;
        std::optional<QString> value = table_.line(line);
        if (!value)
            missing_ = line;
        return value;
    }

    const lang::MessageTable& table_;
    std::optional<int> missing_;
};

} // namespace velmora::ui
