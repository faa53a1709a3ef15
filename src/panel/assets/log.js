// The log page's script: every 2000 ms asks for the log as JSON and puts it in place of the
// page body; a failed poll shows an alert until the next one succeeds.
(function () {
  "use strict";

  const container = document.getElementById("app_container");
  const request = new HTTPRequest({{log_url}});

  function checkLog() {
    request.get({}, "json").then(function (result) {
      if (result.error === 0) {
        container.innerHTML = result.body.log;
      } else {
        container.innerHTML = '<div class="alert alert-danger">Request error</div>';
      }
    });
    setTimeout(checkLog, 2000);
  }

  checkLog();
})();
