// start.js: the start page's ReverseString form, which calls the operation of the
// same name through the generated client (serverfunctions.js).
(function () {
  "use strict";

  function start() {
    var form = document.getElementById("reverse-form");
    var input = document.getElementById("reverse-input");
    var output = document.getElementById("reverse-output");
    if (!form) return;
    if (typeof TServerMethods1 === "undefined") {
      output.textContent = "The client script /js/serverfunctions.js did not load.";
      output.className = "error";
      return;
    }
    var methods = new TServerMethods1();
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      output.className = "running";
      output.textContent = "\u2026";
      methods.ReverseString(input.value).then(function (reversed) {
        output.className = "ok";
        output.textContent = reversed;
      }, function (e) {
        output.className = "error";
        output.textContent = e.message;
      });
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
