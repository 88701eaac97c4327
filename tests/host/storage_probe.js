// Run by the test build in the loaded page: reports what the last run stored, then stores this run's value.
console.log('RESULT ' + JSON.stringify({ prev: localStorage.getItem('probe') }));
localStorage.setItem('probe', '__VALUE__');
console.log('STORED');
