#include "emailui.h"

EmailUi::EmailUi(QWindow *window, QObject *parent) : QObject(parent), window(window) {}

EmailUi::~EmailUi() = default;

// TODO(hand-off): export the objects and claim the name.
bool EmailUi::claimService() { return false; }
