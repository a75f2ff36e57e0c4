#pragma once
// The two places where the application meets the person's desktop: the file
// panels (open, save, confirm, inform) and the desktop itself (open a file,
// show it in the file manager, open an address, quit). The model and the views
// reach the desktop only through these, so tests run without dialogs or a
// desktop.
// Everything here is called on the GUI thread.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

class QFileDialog;
class QWidget;

namespace quorvel::app {

class Panels {
 public:
  virtual ~Panels() = default;

  // What a panel is for: each kind starts where the last panel of its kind
  // was left, so a folder of scans is not offered for a backup.
  enum class Kind { scans, watched, backups, books, exports };
  static constexpr int kKinds = 5;

  struct OpenRequest {
    std::string title;
    std::string message;
    std::string prompt;  // the confirming button
    bool files = true;
    bool folders = false;
    bool multiple = false;
    Kind kind = Kind::scans;
  };
  // The chosen paths in the panel's order; empty when the person cancelled.
  virtual std::vector<std::string> open(const OpenRequest& request) = 0;
  // A modal save panel with the title and the proposed name (folders may be
  // created); the chosen path as typed, or none when cancelled.
  virtual std::optional<std::string> save(Kind kind, const std::string& title, const std::string& name) = 0;
  // Which answer Return gives: the confirming button, or the cancel button
  // for a question whose confirming answer throws work away or takes a risk.
  enum class Default { button, cancel };
  // A question with a destructive or confirming button and a cancel button
  // (`cancel`, "Cancel" when empty); true when confirmed.
  virtual bool confirm(const std::string& title, const std::string& message, const std::string& button,
                       const std::string& cancel, Default byDefault) = 0;
  bool confirm(const std::string& title, const std::string& message, const std::string& button,
               const std::string& cancel) {
    return confirm(title, message, button, cancel, Default::button);
  }
  bool confirm(const std::string& title, const std::string& message, const std::string& button) {
    return confirm(title, message, button, std::string(), Default::button);
  }
  // A message that offers nothing to do here, with only an OK button.
  virtual void inform(const std::string& title, const std::string& message) = 0;
  // A question with several answers, `buttons` in their order from left to
  // right; Return takes the one at `preferred`, Escape the first. The index
  // of the answer given.
  virtual int choose(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                     int preferred) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Each answers false when the desktop has no program to do it with.
  // Opens the file with the desktop's default program.
  virtual bool openFile(const std::string& path) = 0;
  // Shows the file selected in the file manager (its folder when it cannot).
  virtual bool reveal(const std::string& path) = 0;
  // Opens a folder itself in the file manager.
  virtual bool openFolder(const std::string& path) = 0;
  // Opens a web address in the browser.
  virtual bool openUrl(const std::string& url) = 0;
  // Ends the program by the normal quit path.
  virtual void quit() = 0;
};

// The real ones: Qt's file dialogs and message boxes; QDesktopServices and the
// freedesktop FileManager1 service over D-Bus.
// Each kind of panel starts in the home folder, and then in the folder of the
// last choice made in a panel of that kind (for the session).
class QtPanels : public Panels {
 public:
  QtPanels();
  std::vector<std::string> open(const OpenRequest& request) override;
  std::optional<std::string> save(Kind kind, const std::string& title, const std::string& name) override;
  using Panels::confirm;
  bool confirm(const std::string& title, const std::string& message, const std::string& button,
               const std::string& cancel, Default byDefault) override;
  void inform(const std::string& title, const std::string& message) override;
  int choose(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
             int preferred) override;

  // The open panel for a request, not yet shown. A panel for several folders,
  // or for files and folders together, is Qt's own: its confirming button
  // takes the chosen folders as they are (a double click still opens one).
  std::unique_ptr<QFileDialog> openDialog(const OpenRequest& request, QWidget* parent) const;
  // The save panel, its name field holding the proposed name.
  std::unique_ptr<QFileDialog> saveDialog(Kind kind, const std::string& title, const std::string& name,
                                          QWidget* parent) const;
  // Where the next panel of the kind starts.
  const QString& startFolder(Kind kind) const { return startFolders_[static_cast<std::size_t>(kind)]; }

 private:
  std::array<QString, kKinds> startFolders_;
};

class QtDesktop : public Desktop {
 public:
  bool openFile(const std::string& path) override;
  bool reveal(const std::string& path) override;
  bool openFolder(const std::string& path) override;
  bool openUrl(const std::string& url) override;
  void quit() override;
};

}  // namespace quorvel::app
