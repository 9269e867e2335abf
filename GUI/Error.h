#pragma once
// Module GUI.Error: refusing input in a dialog. A dialog's check raises
// EInputError through RaiseInputError, which first brings the offending
// control into view and focuses it; the dialog shows the reason and stays
// open (TfmBaseDialogInput). UI thread only.

#include "Common/SysUtils.h"

#include <string>

class QWidget;

// Input that is present but wrong; the message is the reason shown to the
// user. A silent abort: callers that do not know it stop without a word.
TRV_EXCEPTION_CLASS(EInputError, EAbort);

// Focuses Control when it can take the focus now (visible, enabled, taking
// focus at all). When it cannot because it sits on a tab page that is not
// showing, every tab page around it is made the current page of its tab
// widget first; a control that still cannot take the focus is left alone.
void FocusInputControl(QWidget *Control);

// FocusInputControl(Control), then raises EInputError with Message.
[[noreturn]] void RaiseInputError(QWidget *Control, const std::string &Message);
