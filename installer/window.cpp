// The setup engine's window: one small window, no wizard. First the product, the folder (edit box
// and Browse...), Install and Cancel; then a progress bar with the current file and Cancel; then
// done or the failure in plain words, and Close. The install runs on a thread of its own so that
// the window answers (and Cancel works) throughout. Every library beyond kernel32 is loaded by
// full path from the system directory. Sizes follow the screen's DPI; texts come from texts.cpp.
#include "installer/setup.h"
#include "installer/system.h"
#include "installer/text.h"
#include "installer/texts.h"

#include <commctrl.h>
#include <shlobj.h>
#include <stddef.h>

namespace {

// ---- the functions of the libraries, loaded by full path ---------------------------------------

struct Ui {
  HMODULE User32, Gdi32, Comctl32, Shell32, Ole32;
  // Each pointer below bears the exact name of its export, because QMB_BIND turns the field's name
  // into the string that is looked up. Renaming a field makes LoadUi fail.
  ATOM(WINAPI* RegisterClassW)(const WNDCLASSW*);
  HWND(WINAPI* CreateWindowExW)
  (DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
  LRESULT(WINAPI* DefWindowProcW)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* GetMessageW)(LPMSG, HWND, UINT, UINT);
  BOOL(WINAPI* IsDialogMessageW)(HWND, LPMSG);
  BOOL(WINAPI* TranslateMessage)(const MSG*);
  LRESULT(WINAPI* DispatchMessageW)(const MSG*);
  void(WINAPI* PostQuitMessage)(int);
  BOOL(WINAPI* PostMessageW)(HWND, UINT, WPARAM, LPARAM);
  LRESULT(WINAPI* SendMessageW)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* SetWindowTextW)(HWND, LPCWSTR);
  int(WINAPI* GetWindowTextW)(HWND, LPWSTR, int);
  int(WINAPI* GetWindowTextLengthW)(HWND);
  BOOL(WINAPI* ShowWindow)(HWND, int);
  BOOL(WINAPI* EnableWindow)(HWND, BOOL);
  BOOL(WINAPI* DestroyWindow)(HWND);
  HCURSOR(WINAPI* LoadCursorW)(HINSTANCE, LPCWSTR);
  HDC(WINAPI* GetDC)(HWND);
  int(WINAPI* ReleaseDC)(HWND, HDC);
  BOOL(WINAPI* SystemParametersInfoW)(UINT, UINT, PVOID, UINT);
  BOOL(WINAPI* AdjustWindowRectEx)(LPRECT, DWORD, BOOL, DWORD);
  int(WINAPI* GetSystemMetrics)(int);
  HWND(WINAPI* SetFocus)(HWND);
  HFONT(WINAPI* CreateFontIndirectW)(const LOGFONTW*);
  int(WINAPI* GetDeviceCaps)(HDC, int);
  BOOL(WINAPI* DeleteObject)(HGDIOBJ);
  void(WINAPI* InitCommonControls)();
  LPITEMIDLIST(WINAPI* SHBrowseForFolderW)(LPBROWSEINFOW);
  BOOL(WINAPI* SHGetPathFromIDListW)(LPCITEMIDLIST, LPWSTR);
  HRESULT(WINAPI* CoInitialize)(LPVOID);
  void(WINAPI* CoUninitialize)();
  void(WINAPI* CoTaskMemFree)(LPVOID);
};

// `ok` stands on the right of && so that the lookup is done even after an earlier one failed; once
// false, it stays false.
#define QMB_BIND(module, name) \
  ok = (ui->name = SystemFunction<decltype(ui->name)>(module, #name)) && ok

// The modules are not checked one by one: SystemFunction returns null for a null module, so a
// missing library shows up as its first missing function.
bool LoadUi(Ui* ui) {
  ui->User32 = SystemLibrary(QMB_W("user32.dll"));
  ui->Gdi32 = SystemLibrary(QMB_W("gdi32.dll"));
  ui->Comctl32 = SystemLibrary(QMB_W("comctl32.dll"));
  ui->Shell32 = SystemLibrary(QMB_W("shell32.dll"));
  ui->Ole32 = SystemLibrary(QMB_W("ole32.dll"));
  bool ok = true;
  QMB_BIND(ui->User32, RegisterClassW);
  QMB_BIND(ui->User32, CreateWindowExW);
  QMB_BIND(ui->User32, DefWindowProcW);
  QMB_BIND(ui->User32, GetMessageW);
  QMB_BIND(ui->User32, IsDialogMessageW);
  QMB_BIND(ui->User32, TranslateMessage);
  QMB_BIND(ui->User32, DispatchMessageW);
  QMB_BIND(ui->User32, PostQuitMessage);
  QMB_BIND(ui->User32, PostMessageW);
  QMB_BIND(ui->User32, SendMessageW);
  QMB_BIND(ui->User32, SetWindowTextW);
  QMB_BIND(ui->User32, GetWindowTextW);
  QMB_BIND(ui->User32, GetWindowTextLengthW);
  QMB_BIND(ui->User32, ShowWindow);
  QMB_BIND(ui->User32, EnableWindow);
  QMB_BIND(ui->User32, DestroyWindow);
  QMB_BIND(ui->User32, LoadCursorW);
  QMB_BIND(ui->User32, GetDC);
  QMB_BIND(ui->User32, ReleaseDC);
  QMB_BIND(ui->User32, SystemParametersInfoW);
  QMB_BIND(ui->User32, AdjustWindowRectEx);
  QMB_BIND(ui->User32, GetSystemMetrics);
  QMB_BIND(ui->User32, SetFocus);
  QMB_BIND(ui->Gdi32, CreateFontIndirectW);
  QMB_BIND(ui->Gdi32, GetDeviceCaps);
  QMB_BIND(ui->Gdi32, DeleteObject);
  QMB_BIND(ui->Comctl32, InitCommonControls);
  QMB_BIND(ui->Shell32, SHBrowseForFolderW);
  QMB_BIND(ui->Shell32, SHGetPathFromIDListW);
  QMB_BIND(ui->Ole32, CoInitialize);
  QMB_BIND(ui->Ole32, CoUninitialize);
  QMB_BIND(ui->Ole32, CoTaskMemFree);
  return ok;
}

#undef QMB_BIND

// Filled once by LoadWindowLibraries, which Main calls before the setup file is opened; RunWindow
// then copies it into its Window.
Ui g_ui;
bool g_ui_loaded;

// ---- the window's state
// --------------------------------------------------------------------------

enum ControlId : int {
  // Starts at 100 to stay clear of IDOK (1) and IDCANCEL (2), which the Install and Cancel buttons
  // use as their ids.
  ID_PRODUCT = 100,
  ID_FOLDER_LABEL,
  ID_FOLDER,
  ID_BROWSE,
  ID_PROGRESS,
  ID_STATUS,
};
// These three are posted by the installing thread and handled in WindowProc on the window's
// thread. They carry plain numbers, no pointers, so nothing has to outlive the post.
constexpr UINT kProgressMessage = WM_APP + 1;  // wParam: per mille
constexpr UINT kFileMessage = WM_APP + 2;      // the current file changed
constexpr UINT kDoneMessage = WM_APP + 3;      // wParam: the install's result

// The phase moves one way, from ASK through INSTALLING to END. RunWindow does not set it, so the
// start relies on PHASE_ASK being 0 and on zeroed memory from MemAlloc.
enum Phase : DWORD { PHASE_ASK, PHASE_INSTALLING, PHASE_END };

// State shared by two threads. Phase and Result are handled on the window's thread, PerMille and
// LastPath belong to OnProgress once the install runs, and Current is used by both sides and
// therefore guarded by Lock.
struct Window {
  Ui ui;
  SetupRun* Run;
  HWND Main, Folder, Browse, Install, Cancel, Progress, Status, Label;
  HFONT Font;
  int Dpi;
  DWORD Phase;
  DWORD Result;
  DWORD PerMille;
  // The current file, handed from the installing thread to the window's.
  CRITICAL_SECTION Lock;
  WCHAR Current[300];
  // Kept just to compare addresses; the string behind it is not read again through this pointer.
  const WCHAR* LastPath;
};

Window* g_window;  // one window per process

// Turns a length at 96 DPI into pixels, rounded to the nearest: at 120 DPI, 420 becomes 525 and 25
// becomes 31. Dpi must be set before the first call, which CreateMainWindow sees to.
int Scale(int v) { return MulDiv(v, g_window->Dpi, 96); }

// Creates a visible child of the main window from a position and size in 96 DPI units. Returns
// null on failure, which the caller checks where the control matters. For a child window the menu
// argument carries the control's id.
HWND Control(LPCWSTR type, LPCWSTR text, DWORD style, int x, int y, int w, int h, int id) {
  Window* win = g_window;
  HWND control = win->ui.CreateWindowExW(
      lstrcmpW(type, QMB_W("EDIT")) == 0 ? WS_EX_CLIENTEDGE : 0, type, text,
      WS_CHILD | WS_VISIBLE | style, Scale(x), Scale(y), Scale(w), Scale(h), win->Main,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  // Without WM_SETFONT a control draws in the old system font; with no Font it is left at that.
  if (control && win->Font)
    win->ui.SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(win->Font), FALSE);
  return control;
}

// ---- the installing thread
// -----------------------------------------------------------------------

void OnProgress(void* context, DWORD consumed, DWORD total, LPCWSTR path) {
  // Runs during Install and touches the window through posted messages alone, so the install does
  // not wait for the window to draw.
  Window* win = static_cast<Window*>(context);
  const DWORD per_mille =
      total ? static_cast<DWORD>(static_cast<ULONGLONG>(consumed) * 1000 / total) : 0;
  // Posts just when the rounded-down value changes, at most once per step of a thousandth while it
  // rises, so many small reports do not flood the queue. 512 of 2048 gives 250. The product is
  // taken in 64 bits because `consumed` above 4294967 would overflow 32.
  if (per_mille != win->PerMille) {
    win->PerMille = per_mille;
    win->ui.PostMessageW(win->Main, kProgressMessage, per_mille, 0);
  }
  // A new file is recognised by a new pointer, not by comparing characters. The path is copied,
  // cut to 299 characters if need be, since the window reads it later.
  if (path != nullptr && path != win->LastPath) {
    win->LastPath = path;
    EnterCriticalSection(&win->Lock);
    lstrcpynW(win->Current, path, sizeof(win->Current) / sizeof(WCHAR));
    LeaveCriticalSection(&win->Lock);
    win->ui.PostMessageW(win->Main, kFileMessage, 0, 0);
  }
}

DWORD WINAPI InstallThread(LPVOID context) {
  Window* win = static_cast<Window*>(context);
  SetupRun* run = win->Run;
  // The job gets the same fields as in InstallAndRun, plus the progress callback. The package's
  // program is not started here: RunWindow does that after the window has closed.
  run->Job.Context = win;
  run->Job.Progress = OnProgress;
  run->Job.Source = run->Source;
  run->Job.Info = run->Info;
  run->Job.Target = run->Folder;
  run->Job.Log = &run->Log;
  LogLine(&run->Log, QMB_W("target: "), run->Folder);
  const DWORD error = Install(&run->Job);
  LogNumber(&run->Log, QMB_W("install result: "), error);
  // This must stay the last use of `win`: once the message is handled the user can close the
  // window, and RunWindow then frees the block.
  win->ui.PostMessageW(win->Main, kDoneMessage, error, 0);
  return 0;
}

// ---- the phases
// ------------------------------------------------------------------------------------

void StartInstall(Window* win) {
  // The length comes without the terminator, hence the extra character in the block and in the
  // GetWindowTextW call.
  const int length = win->ui.GetWindowTextLengthW(win->Folder);
  WCHAR* typed = static_cast<WCHAR*>(MemAlloc((length + 1) * sizeof(WCHAR)));
  if (typed == nullptr) return;
  win->ui.GetWindowTextW(win->Folder, typed, length + 1);
  DWORD error = 0;
  WCHAR* folder = ResolveFolder(typed, &error);
  MemFree(typed);
  // A folder that cannot be resolved leaves the phase at PHASE_ASK and the earlier run->Folder in
  // place; the focus returns to the edit box for another try.
  if (folder == nullptr) {
    win->ui.SetFocus(win->Folder);
    return;
  }
  // The run owns its folder, so the old block is released once the new one exists. QmbMainW frees
  // the last one.
  MemFree(win->Run->Folder);
  win->Run->Folder = folder;
  // From here on Install and Browse commands are ignored, and Cancel asks the job to stop instead
  // of closing the window.
  win->Phase = PHASE_INSTALLING;
  win->ui.EnableWindow(win->Folder, FALSE);
  win->ui.EnableWindow(win->Browse, FALSE);
  win->ui.ShowWindow(win->Install, SW_HIDE);
  win->ui.ShowWindow(win->Progress, SW_SHOW);
  win->ui.SetWindowTextW(win->Status, SetupText(TEXT_INSTALLING));
  // The Install button has just been hidden, so the keyboard focus moves to a control that can
  // still take it.
  win->ui.SetFocus(win->Cancel);
  HANDLE thread = CreateThread(nullptr, 0, InstallThread, win, 0, nullptr);
  if (thread == nullptr) {
    // A thread that cannot start is reported by the same message as a finished install, so
    // EndInstall handles both.
    win->ui.PostMessageW(win->Main, kDoneMessage, GetLastError(), 0);
  } else {
    // Closing the handle does not end the thread; its end is learned from kDoneMessage.
    CloseHandle(thread);
  }
}

// Shows the outcome and keeps `error` as the result RunWindow will return. The Cancel button
// becomes Close but keeps its id, so a click still reaches OnCancel, which closes the window in
// this phase.
void EndInstall(Window* win, DWORD error) {
  win->Phase = PHASE_END;
  win->Result = error;
  Text message = {};
  if (error == 0) {
    TextAppend(&message, SetupText(TEXT_DONE));
    win->ui.SendMessageW(win->Progress, PBM_SETPOS, 1000, 0);
  } else {
    DescribeFailure(win->Run, error, &message);
  }
  win->ui.SetWindowTextW(win->Status, TextChars(&message));
  TextFree(&message);
  win->ui.SetWindowTextW(win->Cancel, SetupText(TEXT_CLOSE));
  // OnCancel may have disabled the button while the install was stopping.
  win->ui.EnableWindow(win->Cancel, TRUE);
  win->ui.SetFocus(win->Cancel);
}

void Browse(Window* win) {
  BROWSEINFOW info = {};
  // Serves twice: the dialog writes the display name of the choice here, then SHGetPathFromIDListW
  // replaces it with the full path.
  WCHAR chosen[MAX_PATH] = {};
  info.hwndOwner = win->Main;
  info.pszDisplayName = chosen;
  info.lpszTitle = SetupText(TEXT_BROWSE_TITLE);
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  LPITEMIDLIST list = win->ui.SHBrowseForFolderW(&info);
  // Null means the dialog was dismissed; the edit box keeps its text.
  if (list == nullptr) return;
  if (win->ui.SHGetPathFromIDListW(list, chosen)) win->ui.SetWindowTextW(win->Folder, chosen);
  // The shell allocates the item list and leaves it to the caller to free, whether or not it has a
  // path.
  win->ui.CoTaskMemFree(list);
}

void OnCancel(Window* win) {
  // During an install this just asks the job to stop. The window stays until kDoneMessage brings
  // the result, which keeps `win` and its Lock alive for the installing thread.
  if (win->Phase == PHASE_INSTALLING) {
    win->ui.EnableWindow(win->Cancel, FALSE);
    InstallCancel(&win->Run->Job);
    return;
  }
  // After the end the result of the install is kept; closing the window then does not count as a
  // cancel.
  if (win->Phase == PHASE_ASK) win->Result = ERROR_CANCELLED;
  win->ui.DestroyWindow(win->Main);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages already arrive while CreateWindowExW runs, before win->Main is set, so g_window and
  // its function table must be ready by then.
  Window* win = g_window;
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDOK:
          // StartInstall leaves the phase at ASK or INSTALLING, so one command cannot both start
          // the install and close the window. While installing, IDOK does nothing.
          if (win->Phase == PHASE_ASK) StartInstall(win);
          if (win->Phase == PHASE_END) win->ui.DestroyWindow(hwnd);
          return 0;
        case IDCANCEL:
          OnCancel(win);
          return 0;
        case ID_BROWSE:
          if (win->Phase == PHASE_ASK) Browse(win);
          return 0;
      }
      break;
    case WM_CLOSE:
      OnCancel(win);
      return 0;
    case kProgressMessage:
      win->ui.SendMessageW(win->Progress, PBM_SETPOS, wparam, 0);
      return 0;
    // The message carries no path. When several are waiting, each shows the newest value of
    // Current.
    case kFileMessage: {
      WCHAR current[300];
      EnterCriticalSection(&win->Lock);
      // Copied under the lock and shown after it, so that drawing the text does not hold up the
      // installing thread.
      lstrcpynW(current, win->Current, 300);
      LeaveCriticalSection(&win->Lock);
      if (win->Phase == PHASE_INSTALLING) win->ui.SetWindowTextW(win->Status, current);
      return 0;
    }
    case kDoneMessage:
      EndInstall(win, static_cast<DWORD>(wparam));
      return 0;
    case WM_DESTROY:
      // Ends the loop in RunWindow. The quit code is not used; the outcome travels in win->Result.
      win->ui.PostQuitMessage(0);
      return 0;
  }
  return win->ui.DefWindowProcW(hwnd, message, wparam, lparam);
}

// Client area 420 x 196 at 96 DPI: the product line, the folder line, the progress bar and the
// status below it, the buttons at the bottom right.
DWORD CreateMainWindow(Window* win) {
  Ui* ui = &win->ui;
  HDC screen = ui->GetDC(nullptr);
  // Measured first, because every Scale call below divides the layout by it; 96 stands in when no
  // usable value is given.
  win->Dpi = screen ? ui->GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ui->ReleaseDC(nullptr, screen);
  if (win->Dpi <= 0) win->Dpi = 96;
  // The message font of the system, in the size the DPI gives it. The structure as Windows 2000
  // knows it: later systems accept the shorter form.
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = offsetof(NONCLIENTMETRICSW, lfMessageFont) + sizeof(LOGFONTW);
  // If the metrics or the font cannot be had, Font stays null and the controls keep their default
  // font.
  if (ui->SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0))
    win->Font = ui->CreateFontIndirectW(&metrics.lfMessageFont);

  WNDCLASSW type = {};
  type.lpfnWndProc = WindowProc;
  type.hCursor = ui->LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // A class background given as a system colour is the colour's index plus one.
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  type.lpszClassName = QMB_W("QmbSetupWindow");
  if (!ui->RegisterClassW(&type)) return GetLastError();

  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  // The frame is worked out from the client size. AdjustWindowRectEx moves the left and top edges
  // below zero, so the outer size is the difference of the edges.
  RECT frame = {0, 0, Scale(420), Scale(196)};
  ui->AdjustWindowRectEx(&frame, style, FALSE, 0);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  const int x = (ui->GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (ui->GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  const PayloadInfo* info = win->Run->Info;
  Text title = {};
  // Gives "<product> Setup", or plain "Setup" for a package without a name.
  TextAppend(&title, info->ProductName[0] ? info->ProductName : SetupText(TEXT_TITLE));
  if (info->ProductName[0]) {
    TextAppendChar(&title, ' ');
    TextAppend(&title, SetupText(TEXT_TITLE));
  }
  // The position is held at 0 or above: on a screen smaller than the window, centring would push
  // the title bar out of reach.
  win->Main = ui->CreateWindowExW(WS_EX_CONTROLPARENT, type.lpszClassName, TextChars(&title), style,
                                  x < 0 ? 0 : x, y < 0 ? 0 : y, width, height, nullptr, nullptr,
                                  nullptr, nullptr);
  TextFree(&title);
  if (win->Main == nullptr) return GetLastError();

  Text product = {};
  TextAppend(&product, info->ProductName);
  // Gives the name, a dash and "Version 1.2"; without a name the dash is left out, and without a
  // version the name stands alone.
  if (info->ProductVersion[0]) {
    if (product.Length) TextAppend(&product, QMB_W(" \x2014 "));
    TextAppend(&product, SetupText(TEXT_VERSION));
    TextAppendChar(&product, ' ');
    TextAppend(&product, info->ProductVersion);
  }
  // SS_NOPREFIX shows an ampersand in a product name as it is instead of underlining the next
  // letter.
  Control(QMB_W("STATIC"), TextChars(&product), SS_LEFT | SS_NOPREFIX, 12, 12, 396, 18, ID_PRODUCT);
  TextFree(&product);
  win->Label = Control(QMB_W("STATIC"), SetupText(TEXT_FOLDER_LABEL), SS_LEFT, 12, 40, 396, 16,
                       ID_FOLDER_LABEL);
  win->Folder = Control(QMB_W("EDIT"), win->Run->Folder, WS_TABSTOP | ES_AUTOHSCROLL, 12, 58, 306,
                        23, ID_FOLDER);
  win->Browse = Control(QMB_W("BUTTON"), SetupText(TEXT_BROWSE), WS_TABSTOP | BS_PUSHBUTTON, 326,
                        57, 82, 25, ID_BROWSE);
  // Created without WS_VISIBLE, hence not through Control; StartInstall shows it. Its range of 0
  // to 1000 matches the per mille values of OnProgress.
  win->Progress = ui->CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD, Scale(12), Scale(94),
                                      Scale(396), Scale(16), win->Main, nullptr, nullptr, nullptr);
  if (win->Progress) ui->SendMessageW(win->Progress, PBM_SETRANGE, 0, MAKELPARAM(0, 1000));
  win->Status =
      Control(QMB_W("STATIC"), QMB_W(""), SS_LEFT | SS_NOPREFIX, 12, 116, 396, 44, ID_STATUS);
  // The ids IDOK and IDCANCEL let IsDialogMessageW turn Enter and Esc into these commands. The
  // buttons end at 326 + 82 = 408, 12 short of the width of 420 like the rows above. Tab follows
  // the order of creation.
  win->Install = Control(QMB_W("BUTTON"), SetupText(TEXT_INSTALL), WS_TABSTOP | BS_DEFPUSHBUTTON,
                         236, 162, 82, 25, IDOK);
  win->Cancel = Control(QMB_W("BUTTON"), SetupText(TEXT_CANCEL), WS_TABSTOP | BS_PUSHBUTTON, 326,
                        162, 82, 25, IDCANCEL);
  // The two labels are not checked, as the window works without them. The fallback code keeps the
  // return value from being 0, which would start the message loop.
  if (!win->Folder || !win->Browse || !win->Progress || !win->Status || !win->Install ||
      !win->Cancel)
    return GetLastError() ? GetLastError() : ERROR_INVALID_WINDOW_HANDLE;
  ui->ShowWindow(win->Main, SW_SHOWNORMAL);
  // Enter accepts the proposed folder at once.
  ui->SetFocus(win->Install);
  return 0;
}

}  // namespace

DWORD LoadWindowLibraries() {
  if (!LoadUi(&g_ui)) return ERROR_PROC_NOT_FOUND;
  // Set after complete success, so a partly filled table does not count as loaded.
  g_ui_loaded = true;
  return 0;
}

DWORD RunWindow(SetupRun* run) {
  Window* win = static_cast<Window*>(MemAlloc(sizeof(Window)));
  if (win == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Must be set before the window is created: Scale, Control and WindowProc all reach the state
  // through it.
  g_window = win;
  win->Run = run;
  // Holds until OnCancel or EndInstall sets a result, so a window destroyed in another way counts
  // as cancelled.
  win->Result = ERROR_CANCELLED;
  // No per mille value equals this, so the first progress report is posted even when it is 0.
  win->PerMille = 0xFFFFFFFF;
  InitializeCriticalSection(&win->Lock);
  DWORD error = g_ui_loaded ? 0 : LoadWindowLibraries();
  win->ui = g_ui;
  LogLine(&run->Log, QMB_W("window"));
  if (error == 0) {
    win->ui.InitCommonControls();
    // The folder dialog needs COM on this thread; CoUninitialize below balances the call.
    win->ui.CoInitialize(nullptr);
    error = CreateMainWindow(win);
    if (error == 0) {
      MSG message;
      // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop.
      while (win->ui.GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Handles Tab, Enter and Esc as in a dialog. A message it has processed must not be
        // dispatched a second time.
        if (win->ui.IsDialogMessageW(win->Main, &message)) continue;
        win->ui.TranslateMessage(&message);
        win->ui.DispatchMessageW(&message);
      }
      error = win->Result;
    }
    if (win->Font) win->ui.DeleteObject(win->Font);
    win->ui.CoUninitialize();
  }
  // The window is gone; the libraries stay loaded to the end of the process, like those they
  // loaded themselves.
  DeleteCriticalSection(&win->Lock);
  MemFree(win);
  g_window = nullptr;
  // A failed or cancelled install ends here, so the package's program is not started.
  if (error) return error;
  // Installed: the package's program runs once the window is closed.
  if (run->Info->RunProgram[0] == 0) return 0;
  return RunInstalledProgram(run);
}
