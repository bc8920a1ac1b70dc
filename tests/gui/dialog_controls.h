// The dialog's controls as the tests find them, by object name.
#pragma once

#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QtTest>

#include "app/gui/vexracompilerdlg.h"

inline QStringList Lines(CVexraCompilerDlg& dialog) {
    auto* list = dialog.findChild<QListWidget*>(QStringLiteral("stageList"));
    QStringList lines;
    for (int row = 0; row < list->count(); ++row) lines << list->item(row)->text();
    return lines;
}

inline QProgressBar* Bar(CVexraCompilerDlg& dialog) {
    return dialog.findChild<QProgressBar*>(QStringLiteral("progress"));
}

inline QLineEdit* Edit(CVexraCompilerDlg& dialog, const char* name) {
    return dialog.findChild<QLineEdit*>(QString::fromLatin1(name));
}

inline QPushButton* Button(CVexraCompilerDlg& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

inline QRadioButton* Radio(CVexraCompilerDlg& dialog, const QString& name) {
    return dialog.findChild<QRadioButton*>(name);
}

// Types over the whole text of a field, as a user who selects it all first.
inline void TypeOver(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

inline void Click(CVexraCompilerDlg& dialog, const char* name) {
    QTest::mouseClick(Button(dialog, name), Qt::LeftButton);
}
