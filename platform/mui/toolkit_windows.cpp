#include "mui/detail/toolkit_windows.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "mui/detail/application.h"
#include "mui/detail/classes.h"
#include "mui/detail/places.h"
#include "mui/detail/runtime.h"
#include "mui/detail/window.h"

namespace mui {

namespace {

void Present(QDialog* w, Object* refWindow)
{
    // Closed, it hands the keyboard back to the window it was opened over.
    QObject::disconnect(w, &QDialog::finished, nullptr, nullptr);
    if (QWidget* ref = WindowWidgetOf(refWindow))
        QObject::connect(w, &QDialog::finished, ref, [ref] {
            if (ref->isVisible())
                ref->activateWindow();
        });
    if (!w->isVisible()) {
        w->adjustSize();
        if (QWidget* ref = WindowWidgetOf(refWindow); ref && ref->isVisible()) {
            QRect place = w->frameGeometry();
            place.moveCenter(ref->frameGeometry().center());
            w->move(place.topLeft());
        }
    }
    w->show();
    w->raise();
    w->activateWindow();
}

QDialog* MakeAbout(const ApplicationState& app)
{
    auto* dialog = new QDialog;
    dialog->setWindowTitle(QStringLiteral("About the toolkit"));
    auto* layout = new QVBoxLayout(dialog);
    auto* name = new QLabel(QStringLiteral("MUI toolkit for Linux"));
    QFont big = name->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.4);
    name->setFont(big);
    name->setAlignment(Qt::AlignHCenter);
    layout->addWidget(name);
    auto* body = new QLabel(QStringLiteral("The object-oriented GUI toolkit: its classes, notifications and\n"
                                           "remembered settings, shown with Qt %1.\n\n"
                                           "In use by %2.")
                                .arg(QString::fromLatin1(qVersion()), FromBytes(app.title)));
    body->setTextFormat(Qt::PlainText);
    body->setAlignment(Qt::AlignHCenter);
    layout->addWidget(body);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return dialog;
}

void ForgetPlaces(Object* app)
{
    places::Forget(app);
    ForEachInTree(app, [](Object* obj) {
        if (IsA(obj, ClassKind::Window))
            ResetWindowPlace(obj);
    });
}

QDialog* MakeConfig(Object* app, const ApplicationState& state)
{
    auto* dialog = new QDialog;
    dialog->setWindowTitle(QStringLiteral("Toolkit settings: %1").arg(FromBytes(state.title)));
    auto* layout = new QVBoxLayout(dialog);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    auto* fontRow = new QHBoxLayout;
    auto* size = new QSpinBox;
    size->setObjectName(QStringLiteral("listFontSize"));
    size->setRange(6, 48);
    size->setSuffix(QStringLiteral(" pt"));
    size->setValue(state.listFontSize > 0 ? state.listFontSize : QApplication::font().pointSize());
    auto* standard = new QPushButton(QStringLiteral("Default"));
    fontRow->addWidget(size, 1);
    fontRow->addWidget(standard);
    auto* fontLabel = new QLabel(QStringLiteral("List font &size:"));
    fontLabel->setBuddy(size);
    form->addRow(fontLabel, fontRow);
    QObject::connect(size, &QSpinBox::valueChanged, [app](int points) { SetListFontSize(app, points); });
    QObject::connect(standard, &QPushButton::clicked, [app, size] {
        const QSignalBlocker quiet(size);
        size->setValue(QApplication::font().pointSize());
        SetListFontSize(app, 0);
    });

    auto* forget = new QPushButton(QStringLiteral("&Forget remembered window places"));
    forget->setObjectName(QStringLiteral("forgetPlaces"));
    form->addRow(QStringLiteral("Windows:"), forget);
    QObject::connect(forget, &QPushButton::clicked, [app] { ForgetPlaces(app); });

    auto* note = new QLabel(QStringLiteral("Changes apply at once and are kept for the next start."));
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return dialog;
}

}  // namespace

IPTR OpenToolkitAbout(Object* app, Object* refWindow)
{
    ApplicationState* s = ApplicationOf(app);
    if (!s)
        return FALSE;
    if (!s->aboutToolkit)
        s->aboutToolkit = MakeAbout(*s);
    Present(s->aboutToolkit, refWindow);
    return TRUE;
}

IPTR OpenConfigWindow(Object* app)
{
    ApplicationState* s = ApplicationOf(app);
    if (!s)
        return FALSE;
    if (!s->config)
        s->config = MakeConfig(app, *s);
    Object* ref = s->windows.empty() ? nullptr : s->windows.front();
    Present(s->config, ref);
    return TRUE;
}

}  // namespace mui
