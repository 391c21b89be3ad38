// The hall page: filters the room cards by the search box and refreshes the online counts
// from /hall/rooms.json every few seconds without reloading the page.
(function () {
  'use strict';
  var search = document.getElementById('search');
  var nomatch = document.getElementById('nomatch');
  var refreshes = 0;

  function filter() {
    var q = search ? search.value.trim().toLowerCase() : '';
    var shown = 0;
    document.querySelectorAll('section.group').forEach(function (group) {
      var inGroup = 0;
      group.querySelectorAll('a.room').forEach(function (card) {
        var hit = !q || (card.getAttribute('data-search') || '').toLowerCase().indexOf(q) >= 0;
        card.hidden = !hit;
        if (hit) inGroup++;
      });
      group.hidden = inGroup === 0;
      shown += inGroup;
    });
    if (nomatch) nomatch.hidden = shown > 0;
  }

  function show(rooms) {
    rooms.forEach(function (room) {
      var id = Number(room.id), online = Number(room.online);
      if (!Number.isInteger(id) || !Number.isInteger(online)) return;
      document.querySelectorAll('[data-online="' + id + '"]').forEach(function (e) {
        e.textContent = String(online);
      });
    });
    document.body.setAttribute('data-refreshed', String(++refreshes));
  }

  function refresh() {
    return fetch('/hall/rooms.json', { cache: 'no-store' })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (data) { if (data && Array.isArray(data.rooms)) show(data.rooms); })
      .catch(function () { /* the next round tries again */ });
  }

  if (search) search.addEventListener('input', filter);
  var seconds = Number(document.body.getAttribute('data-refresh-seconds')) || 5;
  setInterval(refresh, seconds * 1000);
  window.hallRefresh = refresh;
})();
