// The home page's script: polls the link status every 2000 ms after each answer (so polls never
// overlap), redraws the status line and button, and sends the button's start/stop.
(function () {
  "use strict";

  const request = new HTTPRequest({{status_url}});
  const container = document.getElementById("app_container");
  const status_style = "status status-disconnected text-bold";

  let ws_connection_status = "";
  let display_text = "";
  let display_style = "";
  let btn_action_text = "";
  let btn_action_action = "";
  let btn_action_style = "";
  let checker = null;

  function show(text, style, button_text, button_action, button_style) {
    display_text = text;
    display_style = style;
    btn_action_text = button_text;
    btn_action_action = button_action;
    btn_action_style = button_style;
  }

  function showStatus(status, server) {
    switch (status) {
      case "stopped":
        show('{{disconnected}}', status_style, '{{connect}}', "start", "btn btn-info");
        break;
      case "connecting":
        show('{{connecting}}', status_style, '{{stop}}', "stop", "btn btn-danger");
        break;
      case "connected":
        show('{{connected}}' + ": " + server, "status status-connected text-bold",
          '{{disconnect}}', "stop", "btn btn-danger");
        break;
      case "error":
        show('{{error}}', status_style, '{{connect}}', "start", "btn btn-info");
        break;
      default:
        show('{{unknown_status}}', status_style, "", "", "");
    }
  }

  function handleResult(result) {
    if (result.error === 0) {
      const body = result.body;
      if (body === null || typeof body !== "object" || !("status" in body)) {
        ws_connection_status = "";
        show('{{unknown_status}}', status_style, "", "", "");
        return;
      }
      if (body.status !== ws_connection_status) {
        ws_connection_status = body.status;
        showStatus(body.status, body.ws_server);
      }
      return;
    }
    ws_connection_status = "";
    if (result.error === 3) {
      console.log(result);
      show('{{error_server_down}}', status_style, "", "", "");
    } else if (result.error === 4) {
      show('{{error_server_response}}', status_style, "", "", "");
    } else {
      // A button shown before stays: the link may still be steered.
      console.log(result);
      display_text = '{{error_request_error}}';
      display_style = status_style;
    }
  }

  function redraw() {
    const line = document.createElement("div");
    line.className = display_style;
    line.textContent = display_text;
    container.replaceChildren(line);
    if (btn_action_text !== "") {
      const form = document.createElement("form");
      form.className = "mt-sm";
      form.method = "POST";
      form.action = "/";
      const button = document.createElement("button");
      button.className = btn_action_style;
      button.type = "submit";
      button.name = "action";
      button.value = btn_action_action;
      button.textContent = btn_action_text;
      form.appendChild(button);
      container.appendChild(form);
    }
  }

  function checkClient() {
    request.postForm({ ajax: 1, action: 'status' }, {}, "json").then(function (result) {
      handleResult(result);
      redraw();
      checker = setTimeout(checkClient, 2000);
    });
  }

  container.addEventListener("click", function (event) {
    const button = event.target.closest ? event.target.closest("button") : null;
    if (button === null || button.name !== "action" || !container.contains(button)) {
      return;
    }
    event.preventDefault();
    console.log("click");
    const action = button.value;
    if (action !== "stop" && action !== "start") {
      return;
    }
    button.disabled = true;
    button.className = "btn";
    request.postForm({ ajax: 1, action: action }).then(function (result) {
      console.log(result);
    });
  });

  checkClient();
})();
