// The layout checks the console's browser scripts share: what a loaded page must hold to read whole
// in its window, and the pages its menu leads to.

// The addresses of the menu's pages as the menu shows them, the restart left out.
export async function menuPaths(page) {
  return page.$$eval('#side-menu li a', (links) => links
    .filter((link) => link.offsetParent !== null)
    .map((link) => link.getAttribute('href'))
    .filter((href) => href.startsWith('/') && href !== '/restart'));
}

// The layout checks of a page that has loaded.
export async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const shows = (element) => {
      const style = window.getComputedStyle(element);
      return element.getClientRects().length > 0 && style.visibility !== 'hidden' && style.display !== 'none';
    };
    for (const element of document.querySelectorAll('.hidden')) {
      if (shows(element)) {
        problems.push('a hidden element shows: ' + element.outerHTML.slice(0, 120));
      }
    }
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) {
      problems.push(`the page is ${root.scrollWidth - root.clientWidth} px wider than the window`);
    }
    // Tables: each title keeps to its cell, and so does each control, showing its chosen option whole.
    const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
    for (const title of document.querySelectorAll('th')) {
      const text = document.createRange();
      text.selectNodeContents(title);
      const box = text.getBoundingClientRect();
      if (shows(title) && box.width > 0 && !within(box, title.getBoundingClientRect())) {
        problems.push(`the table title "${title.textContent.trim()}" runs out of its cell`);
      }
    }
    const measure = document.createElement('canvas').getContext('2d');
    const controlProblems = (scope) => {
      const found = [];
      for (const control of scope.querySelectorAll('td input:not([type=hidden]), td select, td textarea, td .eye-icon')) {
        if (!shows(control)) {
          continue;
        }
        const name = control.name || control.id || control.className;
        if (!within(control.getBoundingClientRect(), control.closest('td').getBoundingClientRect())) {
          found.push(`${name} reaches out of its table cell`);
        }
        if (control.tagName === 'SELECT' && control.selectedIndex >= 0) {
          const style = window.getComputedStyle(control);
          const label = control.options[control.selectedIndex].text;
          measure.font = style.font;
          const needed = measure.measureText(label).width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
          if (needed > control.clientWidth + 0.5) {
            found.push(`${name} shows "${label}" cut short (${control.clientWidth} of ${Math.ceil(needed)} px)`);
          }
        }
      }
      return found;
    };
    problems.push(...controlProblems(document));
    // Each destination row set in turn to every protocol with every format and every delimiter, as
    // the administrator may choose them: every select still shows its choice whole. The row's
    // choices are put back afterwards.
    const choices = new Set();
    for (const row of document.querySelectorAll('.network-config-destinations tbody tr, .network-config-output-files tbody tr')) {
      const pick = (suffix) => [...row.querySelectorAll('select')].find((select) => select.id.endsWith(suffix));
      const selects = ['_PROTOCOL', '_FORMAT', '_DELIMITER'].map(pick).filter((select) => select && !select.disabled);
      const shown = selects.map((select) => select.selectedIndex);
      const choose = (depth) => {
        if (depth === selects.length) {
          controlProblems(row).forEach((problem) => choices.add(problem));
          return;
        }
        const select = selects[depth];
        for (let i = 0; i < select.options.length; ++i) {
          select.selectedIndex = i;
          select.dispatchEvent(new Event('change'));
          choose(depth + 1);
        }
      };
      choose(0);
      selects.forEach((select, i) => {
        select.selectedIndex = shown[i];
        select.dispatchEvent(new Event('change'));
      });
    }
    choices.forEach((problem) => problems.push('when chosen, ' + problem));
    const card = document.querySelector('.content-wrapper');
    if (card && card.scrollWidth > card.clientWidth + 1) {
      problems.push(`the content is ${card.scrollWidth - card.clientWidth} px wider than its card`);
    }
    for (const notice of document.querySelectorAll('.notification-area')) {
      const style = window.getComputedStyle(notice);
      if (style.backgroundColor === 'rgba(0, 0, 0, 0)' || style.borderLeftWidth === '0px') {
        problems.push('a notice has no style: ' + notice.className);
      }
    }
    const menu = document.querySelector('#side-menu');
    if (!menu || !shows(menu) || menu.querySelectorAll('a').length < 10) {
      problems.push('no menu');
    }
    return problems;
  });
}
