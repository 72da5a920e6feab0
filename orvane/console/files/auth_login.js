// The login page: focus, the failure and lock messages the address asks for, and the submit button
// enabled only while a user name is entered (also when the browser fills the form in by itself).
(function () {
  'use strict';

  function onReady(action) {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', action);
    } else {
      action();
    }
  }

  onReady(function () {
    var form = document.getElementById('login-form');
    var username = document.getElementsByName('username')[0];
    var password = document.getElementsByName('password')[0];
    var submit = document.getElementById('login-submit');
    var query = window.location.search.replace(/^\?/, '');

    function update() {
      submit.disabled = username.disabled || username.value.length === 0;
    }

    if (query === 'failed') {
      document.getElementById('login-failed').style.display = 'block';
    } else if (query === 'locked') {
      document.getElementById('login-locked').style.display = 'block';
      username.disabled = true;
      password.disabled = true;
    }
    form.style.display = 'block';
    username.addEventListener('keyup', update);
    password.addEventListener('keyup', update);
    username.addEventListener('input', update);
    update();
    if (!username.disabled) {
      username.focus();
    }

    // Values the browser fills in raise no key event.
    var checks = 0;
    var timer = window.setInterval(function () {
      update();
      checks += 1;
      if (username.value.length > 0 || checks >= 50) {
        window.clearInterval(timer);
      }
    }, 100);
  });
}());
