// Small helpers of the web interface's pages; pages use no inline handlers.
//
// A form or button with data-confirm="text" asks before it is sent. A form with the
// attribute data-focus-first puts the focus on its first text or password field.
"use strict";

document.addEventListener("DOMContentLoaded", function () {
  document.querySelectorAll("form[data-confirm]").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      if (!window.confirm(form.getAttribute("data-confirm"))) event.preventDefault();
    });
  });
  document.querySelectorAll("button[data-confirm], input[type=submit][data-confirm]").forEach(function (button) {
    button.addEventListener("click", function (event) {
      if (!window.confirm(button.getAttribute("data-confirm"))) event.preventDefault();
    });
  });
  var form = document.querySelector("form[data-focus-first]");
  var first = form ? form.querySelector("input[type=text], input[type=password]") : null;
  if (first) first.focus();
});
