// The dialog plugin under a real X display: the box the user sees and what each
// answer resolves to.
#include "plugin_fixture.hpp"

namespace tessary::platform {
namespace {

using testing::call;
using testing::FakeApp;

// The first dialog on screen, if any.
GtkWidget* shown_dialog() {
  // Walks the toplevel windows and stops at the first visible GtkDialog. g_list_free releases only
  // the list cells.
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Answers the dialog with `response` once it is up, noting what it showed.
struct Responder {
  // The response code sent to the dialog. The fields below it are filled on the first dialog seen.
  int response;
  std::string text, title;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool done = false;
  bool repeat = false;  // a file chooser may check the choice and want the answer again
  // call() runs this on every turn of its loop. It does nothing until a dialog is visible. The
  // first time, it records the dialog and answers it. With repeat set, it answers again on every
  // later turn that finds a dialog.
  void operator()() {
    if (done && !repeat) return;
    GtkWidget* d = shown_dialog();
    if (!d) return;
    if (done) {
      gtk_dialog_response(GTK_DIALOG(d), response);
      return;
    }
    done = true;
    if (GTK_IS_MESSAGE_DIALOG(d)) {
      gchar* t = nullptr;
      // g_object_get returns a newly allocated copy of the text, hence the g_free below. The
      // message type is written straight into the field.
      g_object_get(d, "text", &t, "message-type", &type, nullptr);
      text = t ? t : "";
      g_free(t);
    }
    // A dialog may have no title; it is then recorded as an empty string.
    title = gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "";
    gtk_dialog_response(GTK_DIALOG(d), response);
  }
};

class DialogTest : public ::testing::Test {
 protected:
  // Skipping in SetUp means no test body runs without an X display.
  void SetUp() override {
    if (!testing::have_display()) GTEST_SKIP() << "no X display";
  }
  FakeApp app;
};

// Yes resolves to true. No and closing the window (DELETE_EVENT) both resolve to false. The
// Responder is passed with std::ref, so the std::function shares it and its fields can be read
// after the call.
TEST_F(DialogTest, YesNoQuestionResolvesToTheAnswer) {
  struct Case {
    int response;
    bool expected;
  };
  for (auto [response, expected] :
       {Case{GTK_RESPONSE_YES, true}, Case{GTK_RESPONSE_NO, false}, Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
    SCOPED_TRACE(response);
    Responder r{response};
    auto answer =
        call(app, "plugin:dialog|message",
             {{"message", "Eseguire il comando?"}, {"title", "Conferma"}, {"kind", "warning"}, {"buttons", "yes-no"}},
             std::ref(r));
    EXPECT_EQ(answer, json(expected));
    EXPECT_EQ(r.text, "Eseguire il comando?");
    EXPECT_EQ(r.title, "Conferma");
    EXPECT_EQ(r.type, GTK_MESSAGE_WARNING);
  }
}

// Markup, printf conversions and an ampersand must appear unchanged. Without a title or kind, the
// dialog takes the configured product name and the info type.
TEST_F(DialogTest, MessageTextIsShownLiterally) {
  Responder r{GTK_RESPONSE_OK};
  const std::string text = "<b>%s %n</b> & ciao";
  EXPECT_EQ(call(app, "plugin:dialog|message", {{"message", text}}, std::ref(r)), json(true));
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.title, "Doravel WORKLOFT");
  EXPECT_EQ(r.type, GTK_MESSAGE_INFO);
}

// The cases are a non-string message, an unknown kind, unknown buttons and no message. No
// responder is passed, so each refusal has to come before any dialog is created.
TEST_F(DialogTest, BadArgumentsAreRefusedWithoutADialog) {
  for (const json& args : {json{{"message", 5}}, json{{"message", "x"}, {"kind", "fatal"}},
                           json{{"message", "x"}, {"buttons", "maybe"}}, json::object()}) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(call(app, "plugin:dialog|message", args));
    EXPECT_EQ(shown_dialog(), nullptr);
  }
}

// Cancelling either chooser resolves to null, and the requested title is still shown.
TEST_F(DialogTest, FileChoosersResolveToNullWhenCancelled) {
  for (const char* op : {"plugin:dialog|open", "plugin:dialog|save"}) {
    SCOPED_TRACE(op);
    Responder r{GTK_RESPONSE_CANCEL};
    EXPECT_EQ(call(app, op, {{"title", "Allega file"}, {"multiple", true}}, std::ref(r)), json(nullptr));
    EXPECT_EQ(r.title, "Allega file");
  }
}

// mkdtemp makes a fresh directory, so the default path exists and is not shared with other runs.
// Accepting must answer exactly that default path.
TEST_F(DialogTest, SaveChooserAnswersTheChosenPath) {
  char dir_template[] = "/tmp/tessary-dialog-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  Responder r{GTK_RESPONSE_ACCEPT};
  r.repeat = true;
  auto answer = call(app, "plugin:dialog|save", {{"defaultPath", dir + "/note.txt"}}, std::ref(r));
  EXPECT_EQ(answer, json(dir + "/note.txt"));
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tessary::platform
